#pragma once
// What `repo_git` lets an agent run against the project's repository: only
// read-only inspection subcommands, and for them only options known to read
// (exact names: git's own abbreviation of long options is refused, so an
// abbreviated --output can never slip through). Nothing that starts a program
// (pager, external diff, text conversion, -c configuration) or writes a file.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::mcp {

// The read-only subcommands, in the order the refusal lists them.
std::span<const std::string_view> repo_git_allowed_subcommands();

// None when `args` (what follows `git`, subcommand first, at least one
// element) may run; else the reason:
//   "subcommand `<x>` is not in the read-only allowlist. Allowed: log, show, ..."
//   "reflog subcommand `<x>` is not permitted (only `show` is allowed)"
//   "flag `<x>` is not permitted" (also every abbreviation of --no-index,
//   wherever it stands: git's diff looks for it past --end-of-options; and
//   --ignore-submodules with any value but "all")
std::optional<std::string> check_repo_git_args(const std::vector<std::string>& args);

// None when every argument that is not an option (revisions, paths, option
// values given as their own element) names a place inside `worktree` once it
// is taken relative to the worktree and ".." and links are resolved; else
// "argument `<x>` lies outside the session's worktree". git diff compares two
// paths outside its repository as plain files (its no-index mode), so a path
// outside would let the tool read any file the application can read.
// `worktree` must be resolved itself.
std::optional<std::string> check_repo_git_paths(const std::vector<std::string>& args,
                                                const std::filesystem::path& worktree);

}  // namespace quaverlin::mcp
