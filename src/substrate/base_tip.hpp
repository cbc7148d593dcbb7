#pragma once
// Where a session's base branch stands now. The base update replays onto
// it, and a restore, a drop and the checkpoint-merge views measure the
// session's lines against it: all of them must agree, or a restore asks for
// an update that the update says is not needed.
#include <optional>
#include <string_view>

#include "environment/git_library.hpp"

namespace quaverlin::substrate {

struct BaseTips {
  // Origin's branch, unless the local one descends from it (commits not
  // pushed yet, which stay); the local branch when origin has none.
  git_oid current{};
  // When origin's history was rewritten (the two have diverged): the local
  // tip left behind, which a line may still be built on.
  std::optional<git_oid> left_behind;
};

// `branch` may start with "origin/", which is dropped. None when neither
// the local nor origin's branch resolves to a commit.
std::optional<BaseTips> base_tips(git_repository* repo, std::string_view branch);

}  // namespace quaverlin::substrate
