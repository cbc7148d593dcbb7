#pragma once
// The refs of a repository as the history viewer lists them, the names it
// resolves, and how far two branches have drifted apart. The system's own
// bookkeeping branches ("quaverlin/config", "quaverlin/deleted/…") are never
// listed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"
#include "records/describe.hpp"

namespace quaverlin::environment {

enum class RefType { local_branch, remote_branch, tag };
constexpr auto describe(records::tag<RefType>) {
  return records::enumeration<RefType>("RefType", {{RefType::local_branch, "local_branch"},
                                                   {RefType::remote_branch, "remote_branch"},
                                                   {RefType::tag, "tag"}});
}

struct RefInfo {
  std::string name;
  RefType ref_type = RefType::local_branch;
  std::string oid;  // the commit the ref stands for; empty when a branch has no direct target
  bool is_head = false;
  friend bool operator==(const RefInfo&, const RefInfo&) = default;
};
constexpr auto describe(records::tag<RefInfo>) {
  using R = RefInfo;
  return records::record<R>("RefInfo", records::field("name", &R::name), records::field("ref_type", &R::ref_type),
                            records::field("oid", &R::oid), records::field("is_head", &R::is_head));
}

struct BranchComparison {
  std::uint64_t ahead = 0;   // commits on the source the target lacks
  std::uint64_t behind = 0;  // commits on the target the source lacks
  friend bool operator==(const BranchComparison&, const BranchComparison&) = default;
};
constexpr auto describe(records::tag<BranchComparison>) {
  using R = BranchComparison;
  return records::record<R>("BranchComparison", records::field("ahead", &R::ahead),
                            records::field("behind", &R::behind));
}

// "quaverlin/config" and "quaverlin/deleted/…": branches of the system's own.
bool is_hidden_branch(std::string_view short_name);

// Local branches, remote-tracking branches and tags, in that order, each in
// the library's order.
Result<std::vector<RefInfo>> list_repo_refs(git_repository* repo);

// The object "refs/remotes/origin/<name>", "refs/remotes/<name>",
// "refs/heads/<name>" or "refs/tags/<name>" names, the first that exists;
// "HEAD" is the repository's (a worktree's) own HEAD.
Result<git_oid> resolve_named_ref_oid(git_repository* repo, const std::string& name);

Result<BranchComparison> compute_ahead_behind(git_repository* repo, const std::string& source, const std::string& target);

}  // namespace quaverlin::environment
