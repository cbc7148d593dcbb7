/*
 * Reads commit history, single commits, refs and branch comparisons for a repository named by its
 * path. Each call opens the repository anew, returns the opening error unchanged if that fails,
 * and otherwise passes the handle to one reader whose result goes back as it is. No state is kept
 * between calls, so they may come in any order.
 */
#include "environment/commands/history_commands.hpp"

#include "environment/repository.hpp"

namespace quaverlin::environment::commands {

Result<CommitLogPage> git_commit_log(const std::string& path, std::optional<std::uint64_t> offset,
                                     std::optional<std::uint64_t> limit, const std::optional<std::string>& branch,
                                     const std::optional<std::string>& search) {
  auto repo = open_repository(path);
  if (!repo) return fail(repo.error());
  // Only an absent value takes the default: no offset and a limit of 50 read as 0 and 50, while an
  // explicit limit of 0 is passed on as 0.
  return get_commit_log(repo->get(), offset.value_or(0), limit.value_or(kCommitLogPageSize), branch, search);
}

Result<CommitLogPage> git_file_log(const std::string& path, const std::string& file_path,
                                   std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
  auto repo = open_repository(path);
  if (!repo) return fail(repo.error());
  return get_file_log(repo->get(), file_path, offset.value_or(0), limit.value_or(kFileLogPageSize));
}

Result<CommitDetail> git_commit_detail(const std::string& path, const std::string& oid) {
  auto repo = open_repository(path);
  if (!repo) return fail(repo.error());
  // `repo` owns the handle and outlives this call; the raw pointer must not be kept beyond it.
  return get_commit_detail(repo->get(), oid);
}

Result<std::vector<RefInfo>> git_list_refs(const std::string& path) {
  auto repo = open_repository(path);
  if (!repo) return fail(repo.error());
  return list_repo_refs(repo->get());
}

Result<BranchComparison> git_branch_ahead_behind(const std::string& path, const std::string& source,
                                                 const std::string& target) {
  auto repo = open_repository(path);
  if (!repo) return fail(repo.error());
  return compute_ahead_behind(repo->get(), source, target);
}

}  // namespace quaverlin::environment::commands
