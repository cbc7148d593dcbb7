/*
 * Trusting and untrusting a folder both turn it into its resolved path and run a small edit on the
 * trusted folders file, in that file's turn and under Gemini CLI's lock. The process-wide set of
 * folders changes only after the edit succeeded, so a failed one leaves it as it was. That set
 * starts empty with the process and is what the last function copies out; it is not filled from
 * the file.
 */
#include "agent_configs/gemini_trusted_folders.hpp"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>

#include "agent_configs/agent_paths.hpp"
#include "agent_configs/config_file.hpp"
#include "text/utf8.hpp"

namespace quaverlin::agent_configs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTrusted = "TRUST_FOLDER";

struct Entered {
  std::mutex mutex;
  std::set<std::string> folders;
};

Entered& entered() {
  static Entered e;
  return e;
}

// The CLI matches the folder it runs in by its real path.
std::string trusted_folder_key(const fs::path& folder) {
  // Resolves the part of the path that exists and keeps the rest, so a folder already deleted
  // still gets a key to be taken out by.
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(folder, ec);
  return (ec ? folder : real).string();
}

}  // namespace

std::optional<fs::path> gemini_trusted_folders_path() {
  const char* named = std::getenv("GEMINI_CLI_TRUSTED_FOLDERS_PATH");
  // An empty value, or one that is not UTF-8, counts as unset.
  if (named != nullptr && *named != '\0' && text::is_valid_utf8(named)) return fs::path(named);
  auto dir = gemini_dir();
  if (!dir) return std::nullopt;
  return *dir / "trustedFolders.json";
}

namespace {

// Every change of the file, entering a folder or taking it out, goes
// through this one writer.
Result<bool> edit_trusted_folders(const std::function<Result<void>(JsonTextEdit&)>& edit) {
  const auto file = gemini_trusted_folders_path();
  if (!file) return fail(AppError::environmental("Gemini CLI's trusted folders file is unknown: no home folder"));
  return edit_gemini_trusted_folders(*file, edit);
}

}  // namespace

Result<bool> trust_gemini_folder(const fs::path& folder) {
  const std::string key = trusted_folder_key(folder);
  auto written = edit_trusted_folders([&](JsonTextEdit& edit) -> Result<void> {
    // The whole folder path is one top-level key; its slashes do not nest.
    const std::string_view path[] = {key};
    if (edit.find(path) != nullptr) return {};
    return edit.set(JsonPath{}, key, json::Value(std::string(kTrusted)));
  });
  if (!written) return fail(written.error());
  std::lock_guard lock(entered().mutex);
  entered().folders.insert(key);
  return *written;
}

Result<bool> untrust_gemini_folder(const fs::path& folder) {
  const std::string key = trusted_folder_key(folder);
  auto written = edit_trusted_folders([&](JsonTextEdit& edit) -> Result<void> {
    const std::string_view path[] = {key};
    const json::Value* level = edit.find(path);
    // The type is checked before the string is read. Returning success with the text unchanged
    // makes the edit report false and write nothing.
    if (level == nullptr || !level->is_string() || level->as_string() != kTrusted) return {};
    if (auto removed = edit.remove(JsonPath{}, key); !removed) return fail(removed.error());
    return {};
  });
  if (!written) return fail(written.error());
  std::lock_guard lock(entered().mutex);
  entered().folders.erase(key);
  return *written;
}

GeminiTrustedFolders gemini_folders_we_trusted() {
  GeminiTrustedFolders out;
  if (auto file = gemini_trusted_folders_path()) out.file = file->string();
  std::lock_guard lock(entered().mutex);
  // Copied under the mutex, sorted and without duplicates as the set holds them.
  out.folders.assign(entered().folders.begin(), entered().folders.end());
  return out;
}

}  // namespace quaverlin::agent_configs
