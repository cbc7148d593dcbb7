/*
 * Works out which folders a launch must hide and records them in it; nothing is mounted here. The
 * program's own folders, the caller's extras and the user's folders outside the home are gathered
 * into one local list, which then replaces `launch.hidden` as absolute, normalized paths. The home
 * is settled first, since the user's folders are judged against it.
 */
#include "sandbox/private_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "paths/paths.hpp"
#include "platform/known_folders.hpp"

namespace quaverlin::sandbox {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, so /home/anna is not inside /home/ann, while a folder counts as
// inside itself. Links are not followed: resolve both paths first where they matter.
bool inside(const fs::path& path, const fs::path& folder) {
  const auto p = path.lexically_normal();
  const auto f = folder.lexically_normal();
  auto [end, _] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return end == f.end();
}

fs::path real_of(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : real;
}

// The user's folders that the hidden home does not hold, where their links
// lead; only those there and the user's own.
std::vector<fs::path> user_folders_outside(const fs::path& home) {
  const UserFolders folders = user_folders();
  const fs::path real_home = real_of(home);
  std::vector<fs::path> out;
  for (const fs::path* folder : {&folders.config, &folders.data, &folders.cache, &folders.state}) {
    if (!folder->is_absolute()) continue;
    const fs::path real = real_of(*folder);
    struct stat st{};
    // The stat call must come before the mode and owner tests, which read what it fills in; a
    // folder that does not exist is skipped.
    if (inside(real, real_home) || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    // Two variables may lead to the same folder; it is listed once.
    if (std::find(out.begin(), out.end(), real) == out.end()) out.push_back(real);
  }
  return out;
}

}  // namespace

fs::path sandbox_home_dir() { return platform::home_dir().value_or(fs::path("/tmp")); }

UserFolders user_folders() {
  const fs::path home = sandbox_home_dir();
  // As the other XDG folders are read: a value that is not absolute is none.
  const char* state = std::getenv("XDG_STATE_HOME");
  // Filled by position: keep the order config, data, cache, state.
  return {platform::config_dir().value_or(home / ".config"), platform::data_dir().value_or(home / ".local" / "share"),
          platform::cache_dir().value_or(home / ".cache"),
          state != nullptr && state[0] == '/' ? fs::path(state) : home / ".local" / "state"};
}

void hide_private_folders(SandboxLaunch& launch, const std::vector<fs::path>& also) {
  std::vector<fs::path> hidden{paths::quaverlin_home_dir()};
  if (auto data_dir = paths::resolve_data_dir(); data_dir && !data_dir->empty()) hidden.push_back(*data_dir);
  if (auto settings = paths::settings_dir()) hidden.push_back(*settings);
  hidden.insert(hidden.end(), also.begin(), also.end());
  launch.private_home = sandbox_home_dir();
  for (auto& folder : user_folders_outside(launch.private_home)) hidden.push_back(std::move(folder));
  // Earlier entries are dropped, so a repeated call does not pile up duplicates.
  launch.hidden.clear();
  for (const auto& folder : hidden) {
    if (folder.empty()) continue;
    std::error_code ec;
    fs::path absolute = fs::absolute(folder, ec);
    if (!ec) launch.hidden.push_back(absolute.lexically_normal());
  }
}

}  // namespace quaverlin::sandbox
