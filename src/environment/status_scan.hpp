#pragma once
// Which paths of a work tree can differ from an index, found by one stat of
// each tracked file (relative to its open folder, a few folders at a time)
// and one listing of each tracked folder. A file whose state is the one
// its entry holds, written before the index was, is the entry's content:
// the library's walk would stat it and go on, and on a large tree that walk
// costs more than the rest of a capture or a status together. Only the
// paths returned need the library (or git) to look at them.

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "environment/git_library.hpp"

namespace quaverlin::environment {

// The tracked files whose state on disk is not their entry's (changed,
// deleted, of another kind, written in the same instant as the index or
// later), and the untracked names in tracked folders (files and folders,
// ignored or not: the ignore rules are the caller's walk's to apply), each
// a path relative to the work tree, sorted; empty when the tree holds
// exactly the index. None when the scan cannot tell cheaply (a nested
// repository, a conflict, a tracked folder that is no longer one): the
// caller's whole walk then decides, as before.
// `index_written` is when the index file was last written.
std::optional<std::vector<std::string>> paths_to_examine(git_repository* repo, git_index* index,
                                                        const struct timespec& index_written);

}  // namespace quaverlin::environment
