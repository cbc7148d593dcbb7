/*
 * Walks from a starting folder up to a root and collects the version manager files found on the
 * way, nearest folder first. Within one folder the order of the table decides, and a manager with
 * two files there gets two entries.
 */
#include "environments/version_managers.hpp"

#include <array>
#include <utility>

namespace quaverlin::environments {

namespace fs = std::filesystem;

std::vector<VersionManagerFile> find_version_manager_files(const fs::path& start, const fs::path& root) {
  static constexpr std::array<std::pair<const char*, const char*>, 13> known{{
      {"mise.toml", "mise"},
      {".mise.toml", "mise"},
      {".mise/config.toml", "mise"},
      {".tool-versions", "asdf"},
      {".envrc", "direnv"},
      {".nvmrc", "nvm"},
      {".node-version", "nodenv"},
      {".python-version", "pyenv"},
      {".ruby-version", "rbenv"},
      {".go-version", "goenv"},
      {"rust-toolchain.toml", "rustup"},
      {"rust-toolchain", "rustup"},
      {".sdkmanrc", "sdkman"},
  }};
  std::vector<VersionManagerFile> found;
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(start, ec);
  const fs::path top = fs::weakly_canonical(root, ec);
  // Compared part by part, not as text: with top /w/repo, /w/repo/a is inside but /w/repo2 is not.
  const bool inside = std::mismatch(top.begin(), top.end(), dir.begin(), dir.end()).first == top.end();
  for (int depth = 0; depth < 64; ++depth) {
    for (const auto& [name, manager] : known) {
      const fs::path candidate = dir / name;
      // The status of the entry itself, so a candidate that is a link does not count as a regular
      // file.
      auto status = fs::symlink_status(candidate, ec);
      if (!ec && fs::is_regular_file(status)) found.push_back({manager, candidate});
    }
    // Tested after the folder was searched, so the root's own files are included.
    if (!inside || dir == top || !dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return found;
}

}  // namespace quaverlin::environments
