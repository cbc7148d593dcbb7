#include "environment/commands/git_commands.hpp"

#include <filesystem>

#include "environment/commits.hpp"
#include "environment/conflicts.hpp"
#include "environment/default_branches.hpp"
#include "environment/merge_in_progress.hpp"
#include "environment/repository.hpp"
#include "environment/worktree_merge.hpp"
#include "environment/worktree_paths.hpp"

namespace quaverlin::environment::commands {
namespace {

// Opens the repository at `path` and runs `operation` on it.
template <class F>
auto with_repository(const std::string& path, F operation) -> decltype(operation(std::declval<git_repository*>())) {
  auto repo = open_repository(path);
  if (!repo) return fail(repo.error());
  return operation(repo->get());
}

// Whether `path` is itself a bare repository's folder, not a work tree whose
// `.git` file leads to one.
bool is_bare_repository_at(git_repository* repo, const std::string& path) {
  std::error_code ec;
  return git_repository_is_bare(repo) && std::filesystem::equivalent(git_repository_path(repo), path, ec) && !ec;
}

// Opens the work tree at `path` itself and runs `operation` on it: whatever
// moves a branch of the work tree or writes its index (a commit, a rebase, a
// merge, settling a conflict) or reads its files is told the work tree by its
// folder, and runs in that folder. The `.git` file and git folder of a
// session's work tree lie where its agent may write; re-pointed at another
// work tree or repository they are refused, never followed.
template <class F>
auto with_work_tree(const std::string& path, F operation) -> decltype(operation(std::declval<git_repository*>())) {
  auto repo = open_work_tree_at(path);
  if (!repo) {
    // A bare repository has no work tree: the operation tells so.
    if (auto bare = open_repository(path); bare && is_bare_repository_at(bare->get(), path)) {
      return operation(bare->get());
    }
    return fail(repo.error());
  }
  return operation(repo->get());
}

// Runs `run` on the work tree at `path` as a line step (`with_session_line_step`):
// a Result<std::string> step, or a Result<void> one.
template <class F>
auto line_step(const std::string& path, const LineStep& step, const LockSessionLine& lock, F run)
    -> decltype(run(std::declval<git_repository*>())) {
  return with_work_tree(path, [&](git_repository* repo) {
    return with_session_line_step(repo, step, lock, [&] { return run(repo); });
  });
}

}  // namespace

Result<std::string> git_commit(const std::string& path, const std::string& message,
                               const std::optional<std::string>&, const LockSessionLine& lock) {
  return line_step(path, {LineStart::head, "committing", UserStaging::taken}, lock,
                   [&](git_repository* repo) { return commit_index_on_head(repo, message); });
}

Result<std::string> git_rebase(const std::string& path, const std::string& base_branch, const LockSessionLine& lock) {
  return line_step(path, {LineStart::head, "rebasing"}, lock,
                   [&](git_repository* repo) { return rebase_onto_origin_branch(repo, base_branch); });
}

Result<FileInfo> git_file_info(const std::string& path, const std::string& file_path) {
  return with_work_tree(path, [&](git_repository* repo) { return get_file_info(repo, file_path); });
}

Result<std::optional<std::string>> git_remote_url(const std::string& path) {
  return with_repository(path,
                         [](git_repository* repo) -> Result<std::optional<std::string>> { return get_origin_url(repo); });
}

Result<void> git_abort_merge(const std::string& path, const LockSessionLine& lock) {
  return line_step(path, {LineStart::stopped}, lock, [](git_repository* repo) { return abort_merge(repo); });
}

Result<void> git_abort_rebase(const std::string& path, const LockSessionLine& lock) {
  return line_step(path, {LineStart::stopped}, lock, [](git_repository* repo) { return abort_rebase(repo); });
}

Result<std::string> git_merge_branch(const std::string& path, const std::string& branch_name,
                                     const LockSessionLine& lock) {
  return line_step(path, {LineStart::head, "merging"}, lock,
                   [&](git_repository* repo) { return merge_local_branch(repo, branch_name); });
}

Result<std::vector<std::string>> git_get_conflicts(const std::string& path) {
  return with_work_tree(path, [](git_repository* repo) { return list_conflicted_files(repo); });
}

Result<MergeState> git_get_merge_state(const std::string& path) {
  return with_work_tree(path, [](git_repository* repo) { return get_merge_state(repo); });
}

Result<std::string> git_complete_merge(const std::string& path, const std::string& message,
                                       const LockSessionLine& lock) {
  return line_step(path, {LineStart::stopped}, lock,
                   [&](git_repository* repo) { return complete_merge(repo, message); });
}

Result<std::string> git_continue_rebase(const std::string& path, const LockSessionLine& lock) {
  return line_step(path, {LineStart::stopped}, lock, [](git_repository* repo) { return continue_rebase(repo); });
}

Result<std::pair<std::string, std::optional<std::string>>> git_detect_branches(const std::string& path) {
  return with_repository(path, [](git_repository* repo) -> Result<std::pair<std::string, std::optional<std::string>>> {
    auto found = detect_default_branches(repo);
    return std::pair{found.development, found.production};
  });
}

Result<GitUserConfig> git_get_user_config(const std::string& path) {
  return with_repository(path, [](git_repository* repo) { return get_local_user_identity(repo); });
}

Result<void> git_set_user_config(const std::string& path, const std::optional<std::string>& name,
                                 const std::optional<std::string>& email) {
  return with_repository(path, [&](git_repository* repo) { return set_local_user_identity(repo, name, email); });
}

Result<std::string> git_read_binary_file(const std::string& path, const std::string& file_path) {
  return with_work_tree(path, [&](git_repository* repo) { return read_worktree_file_base64(repo, file_path); });
}

Result<void> git_resolve_conflict(const std::string& path, const std::string& file_path, const std::string& strategy) {
  return with_work_tree(path, [&](git_repository* repo) { return resolve_conflict(repo, file_path, strategy); });
}

std::vector<MergeToolInfo> git_detect_merge_tools() { return detect_merge_tools(); }

}  // namespace quaverlin::environment::commands
