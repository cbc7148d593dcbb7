#pragma once
// The bodies of the UI's git commands (and of the same commands of the web
// remote): each opens the repository at `path` and runs one git operation on
// it. They block; the command bindings run them on the blocking pool and turn
// a failed task into an internal error. Those that move the work tree's
// branch or HEAD (a commit, a merge, a rebase, and finishing or abandoning
// a stopped rebase, or finishing a stopped merge) run as a line step
// (`with_session_line_step`): in a session's worktree under the session's
// write lock, taken with `lock`, and those from HEAD with its index set to
// HEAD's tree.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "environment/commands/session_line_step.hpp"
#include "environment/file_info.hpp"
#include "environment/merge_state.hpp"
#include "environment/merge_tools.hpp"
#include "environment/user_identity.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment::commands {

// `session_id` is accepted and not used. In a worktree a checkpoint
// captured, what it commits is HEAD's tree with what the user staged since
// the last checkpoint laid over it (paths_staged_since_capture): what the
// work tree's status shows as staged. With nothing staged the commit
// records no change, as git's `--allow-empty` does.
Result<std::string> git_commit(const std::string& path, const std::string& message,
                               const std::optional<std::string>& session_id, const LockSessionLine& lock = {});
Result<std::string> git_rebase(const std::string& path, const std::string& base_branch,
                               const LockSessionLine& lock = {});
Result<FileInfo> git_file_info(const std::string& path, const std::string& file_path);
Result<std::optional<std::string>> git_remote_url(const std::string& path);
Result<void> git_abort_merge(const std::string& path, const LockSessionLine& lock = {});
Result<void> git_abort_rebase(const std::string& path, const LockSessionLine& lock = {});
Result<std::string> git_merge_branch(const std::string& path, const std::string& branch_name,
                                     const LockSessionLine& lock = {});
Result<std::vector<std::string>> git_get_conflicts(const std::string& path);
Result<MergeState> git_get_merge_state(const std::string& path);
Result<std::string> git_complete_merge(const std::string& path, const std::string& message,
                                       const LockSessionLine& lock = {});
Result<std::string> git_continue_rebase(const std::string& path, const LockSessionLine& lock = {});
// The development branch and the production branch or none; an array of two
// in JSON.
Result<std::pair<std::string, std::optional<std::string>>> git_detect_branches(const std::string& path);
Result<GitUserConfig> git_get_user_config(const std::string& path);
Result<void> git_set_user_config(const std::string& path, const std::optional<std::string>& name,
                                 const std::optional<std::string>& email);
Result<std::string> git_read_binary_file(const std::string& path, const std::string& file_path);
Result<void> git_resolve_conflict(const std::string& path, const std::string& file_path, const std::string& strategy);
// Needs no repository; runs where it is called.
std::vector<MergeToolInfo> git_detect_merge_tools();

}  // namespace quaverlin::environment::commands
