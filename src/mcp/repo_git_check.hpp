#pragma once
// What `repo_git` lets an agent run against the project's repository: only
// read-only inspection subcommands, and for them only options known to read
// (exact names: git's own abbreviation of long options is refused, so an
// abbreviated --output can never slip through). Nothing that starts a program
// (pager, external diff, text conversion, -c configuration) or writes a file.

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
//   "flag `<x>` is not permitted"
std::optional<std::string> check_repo_git_args(const std::vector<std::string>& args);

}  // namespace quaverlin::mcp
