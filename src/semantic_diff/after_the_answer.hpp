#pragma once
// Releasing what a diff made once its answer is out.

#include <memory>

namespace quaverlin::semantic_diff {

// Hands what a diff made and no longer needs to one thread for all diffs,
// which releases it while the answer goes out: a parse is released node by
// node, and a long file's rows line by line, which takes a good part of
// what making them took. Should that thread fall behind by more than a few
// diffs, it is released here, so that what waits stays small.
void release_after_the_answer(std::shared_ptr<void> gone);

// Returns once everything handed over before has been released (for a
// caller that looks at the process's memory).
void wait_for_releases();

}  // namespace quaverlin::semantic_diff
