#pragma once
// Whether a work tree stands in a merge, rebase, cherry-pick or revert that
// stopped, and which files it left conflicted: what a view needs to offer
// settling it, even once every conflict is resolved but the merge is not
// yet committed.

#include <string>
#include <vector>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"
#include "records/describe.hpp"

namespace quaverlin::environment {

struct MergeState {
  std::string state;  // "clean", "merge", "rebase", "cherry_pick" or "revert"
  std::vector<std::string> conflicted_files;
};
constexpr auto describe(records::tag<MergeState>) {
  using R = MergeState;
  return records::record<R>("MergeState", records::field("state", &R::state),
                            records::field("conflicted_files", &R::conflicted_files));
}

Result<MergeState> get_merge_state(git_repository* repo);

}  // namespace quaverlin::environment
