#pragma once
// What the user staged since the last checkpoint (index_at_capture.hpp), as
// status marks it. Every status read of a captured worktree asks, and the
// user's index seldom changes between two of them: the answer is kept per
// worktree while the user's index file and the record keep their stamps
// (files/stamp_cache.hpp) and HEAD's tree stays, so that such a read reads
// neither file.

#include <chrono>
#include <vector>

#include "environment/git_library.hpp"
#include "environment/git_status_output.hpp"

namespace quaverlin::environment {

// The paths the user staged since the last checkpoint
// (paths_staged_since_capture), each with the bits git marks what is staged
// with, by how the user's entry stands against HEAD's; a path whose entry is
// HEAD's again is left out. None without a record, or when they cannot be
// told. `read_from` is when the read began: an answer is kept only once
// both files were written a second before it.
std::vector<StatusEntry> staged_since_capture_marks(
    git_repository* repo, std::chrono::system_clock::time_point read_from = std::chrono::system_clock::now());

}  // namespace quaverlin::environment
