#pragma once
// Opening a conflicted file of a work tree in an external merge tool: the
// three sides are written to a private scratch folder and the tool started
// on them without waiting for it.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

struct MergeToolFiles {
  std::string base_path;
  std::string ours_path;
  std::string theirs_path;
  std::string merged_path;  // the conflicted file in the work tree
};

// Writes "<stem>.BASE", "<stem>.OURS" and "<stem>.THEIRS" (the path with '/'
// and '\' as '_') from the first conflict on `path` (any side's path; empty
// contents when none matches) into a new folder only this user can read,
// named after the repository so its clean-up finds it.
Result<MergeToolFiles> prepare_merge_tool_files(git_repository* repo, const std::string& path);

// Prepares the files and starts the tool on them without waiting; the tool
// lives on after the call (and ends with the application, or with the
// session whose work tree it merges in: see end_merge_tools_in). A tool that
// needs a terminal opens in one (merge_tool_command_to_run with the user's
// `configured_terminal`), and is refused when none is found.
Result<void> launch_merge_tool_for_file(git_repository* repo, const std::string& path, const std::string& tool_id,
                                        std::string_view configured_terminal = {});

// Ends the started tools (their process groups) whose work tree is
// `worktree` or lies below it, links resolved; for a session that ends.
void end_merge_tools_in(const std::filesystem::path& worktree);
// The same for every folder of `worktrees` at once (a session's worktree may
// be in any of the places one was kept in): the grace runs once for all.
void end_merge_tools_in(std::span<const std::filesystem::path> worktrees);

// Removes the scratch folders prepared for this repository; failures are only
// logged.
void cleanup_merge_tool_folder(git_repository* repo);

}  // namespace quaverlin::environment
