#pragma once
// Where git finds a work tree's repository, read as git reads it: the work
// tree's ".git" folder, or the git folder a ".git" file names on its
// "gitdir: " line (a relative path counting from the work tree's top); and
// the shared folder of a linked worktree's git folder, which its "commondir"
// file names (a relative path counting from the git folder). Every answer
// is resolved ("..", links), so that it can be matched against other paths
// and opened without a link leading elsewhere afterwards.
#include <filesystem>
#include <optional>
#include <string>

namespace quaverlin::environment {

// The text of one of git's pointer files (a ".git" file, a worktree's
// "gitdir" or "commondir"), which whoever writes the work tree (a sandboxed
// agent) may have replaced with anything: only a regular file (no link
// followed, no pipe or device), opened without blocking, of at most 4096
// bytes; none otherwise.
std::optional<std::string> read_git_pointer_file(const std::filesystem::path& file);

// The git folder of the work tree whose top is `top`; none when there is
// none or it cannot be told (a ".git" file without a "gitdir: " line, or
// naming a folder that does not exist).
std::optional<std::filesystem::path> work_tree_git_dir(const std::filesystem::path& top);

// The shared git folder of `git_dir`: the folder itself unless it has a
// "commondir" file; none when that file cannot be read or names no folder.
std::optional<std::filesystem::path> git_common_dir(const std::filesystem::path& git_dir);

}  // namespace quaverlin::environment
