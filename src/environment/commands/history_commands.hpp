/*
 * Declares the read-only history queries together with the page sizes their paged forms fall back
 * on. Failures, including a repository that does not open, come back in the Result. Since no
 * cursor is held between calls, a caller paging through a log passes its position as `offset` each
 * time.
 */
#pragma once
// The bodies of the history viewer's commands: each opens the repository at
// `path` and reads from it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "environment/commit_detail.hpp"
#include "environment/history.hpp"
#include "environment/repo_refs.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment::commands {

// A default, not a cap: a caller's limit of 2000 is passed on as 2000, and only a missing one
// becomes 500.
inline constexpr std::uint64_t kCommitLogPageSize = 500;
inline constexpr std::uint64_t kFileLogPageSize = 200;

Result<CommitLogPage> git_commit_log(const std::string& path, std::optional<std::uint64_t> offset,
                                     std::optional<std::uint64_t> limit, const std::optional<std::string>& branch,
                                     const std::optional<std::string>& search);
Result<CommitLogPage> git_file_log(const std::string& path, const std::string& file_path,
                                   std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit);
Result<CommitDetail> git_commit_detail(const std::string& path, const std::string& oid);
Result<std::vector<RefInfo>> git_list_refs(const std::string& path);
Result<BranchComparison> git_branch_ahead_behind(const std::string& path, const std::string& source,
                                                 const std::string& target);

}  // namespace quaverlin::environment::commands
