#pragma once
// The history a set of commits all stand on: a walk down from anywhere can
// leave it out and still meet every one of them.
#include <vector>

#include "environment/git_library.hpp"

namespace quaverlin::substrate::checkpoint {

// The highest commits that every one of `commits` is, or descends from, and
// that are none of `commits`: hiding them from a walk, with their history,
// hides none of `commits`. Found by one walk down from all of `commits` at
// once, which ends where every path left runs through such a commit; commit
// dates order that walk (they only make it shorter), never its answer. None
// when `commits` share no history; a commit that cannot be read ends its
// path there.
std::vector<git_oid> shared_history_tops(git_repository* repo, const std::vector<git_oid>& commits);

}  // namespace quaverlin::substrate::checkpoint
