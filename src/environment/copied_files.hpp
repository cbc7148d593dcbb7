#pragma once
// The files the program itself placed in a session's worktree (the
// project's copy-pattern files, such as .env): listed in the worktree's own
// git folder, which its files never reach, so that no capture takes them,
// whatever the ignore rules say.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <git2.h>

#include "error/app_error.hpp"

namespace quaverlin::environment {

// The list of the worktree at `worktree` gains / loses `relative`.
Result<void> record_copied_file(const std::filesystem::path& worktree, std::string_view relative);
Result<void> forget_copied_file(const std::filesystem::path& worktree, std::string_view relative);

// The listed paths of the worktree `repo` opens; none when there is no list.
std::set<std::string, std::less<>> copied_files(git_repository* repo);

// Whether `tree` (none: no tree) holds an entry at `path`.
bool tree_holds(git_tree* tree, const std::string& path);

// The listed paths that `tree` holds no entry for (all of them without a
// tree): the copies a commit or a checkout of `tree` must leave out or
// leave alone. A listed path the tree holds is the project's own file.
std::vector<std::string> copies_the_tree_lacks(git_repository* repo, git_tree* tree);

// The listed paths the commit `repo` stands on (HEAD) holds no entry for:
// the copies that status and captures leave out. A listed path HEAD holds
// (the project tracks it since) is the project's file, and its changes the
// session's work.
std::set<std::string, std::less<>> copies_head_lacks(git_repository* repo);

// Whether `relative` is on the worktree's list.
bool is_copied_file(const std::filesystem::path& worktree, std::string_view relative);

// Whether the commit the worktree stands on holds a file at `relative`: such
// a file is the project's own, which no stored copy replaces, spreads or
// removes (a pattern without a folder, ".env", names files of that name in
// every folder, a tracked "docker/.env" among them).
bool head_holds_file(const std::filesystem::path& worktree, std::string_view relative);

}  // namespace quaverlin::environment
