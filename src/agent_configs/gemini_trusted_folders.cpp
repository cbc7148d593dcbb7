#include "agent_configs/gemini_trusted_folders.hpp"

#include <cstdlib>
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

}  // namespace

std::optional<fs::path> gemini_trusted_folders_path() {
  const char* named = std::getenv("GEMINI_CLI_TRUSTED_FOLDERS_PATH");
  if (named != nullptr && *named != '\0' && text::is_valid_utf8(named)) return fs::path(named);
  auto dir = gemini_dir();
  if (!dir) return std::nullopt;
  return *dir / "trustedFolders.json";
}

Result<bool> trust_gemini_folder(const fs::path& folder) {
  const auto file = gemini_trusted_folders_path();
  if (!file) return fail(AppError::environmental("Gemini CLI's trusted folders file is unknown: no home folder"));
  std::error_code ec;
  // The CLI matches the folder it runs in by its real path.
  const fs::path real = fs::weakly_canonical(folder, ec);
  const std::string key = (ec ? folder : real).string();
  auto written = edit_json_config(*file, [&](JsonTextEdit& edit) -> Result<void> {
    const std::string_view path[] = {key};
    if (edit.find(path) != nullptr) return {};
    return edit.set(JsonPath{}, key, json::Value(std::string(kTrusted)));
  });
  if (!written) return fail(written.error());
  std::lock_guard lock(entered().mutex);
  entered().folders.insert(key);
  return *written;
}

GeminiTrustedFolders gemini_folders_we_trusted() {
  GeminiTrustedFolders out;
  if (auto file = gemini_trusted_folders_path()) out.file = file->string();
  std::lock_guard lock(entered().mutex);
  out.folders.assign(entered().folders.begin(), entered().folders.end());
  return out;
}

}  // namespace quaverlin::agent_configs
