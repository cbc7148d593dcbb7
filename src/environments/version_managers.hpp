#pragma once
// Which version managers a worktree uses, from the files they read: the
// folder itself and its parents up to the repository root, nearest first.

#include <filesystem>
#include <string>
#include <vector>

namespace quaverlin::environments {

struct VersionManagerFile {
  std::string manager;  // "mise", "asdf", "direnv", "nvm", "pyenv", ...
  std::filesystem::path path;
};

// Looks in `start` and each parent up to and including `root` (a `start`
// outside `root` is searched alone). Symbolic links are not followed out.
std::vector<VersionManagerFile> find_version_manager_files(const std::filesystem::path& start,
                                                           const std::filesystem::path& root);

}  // namespace quaverlin::environments
