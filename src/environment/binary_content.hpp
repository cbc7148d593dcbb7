#pragma once
// What git diffs as binary rather than as lines of text: one rule for every
// view that shows a file's change (a worktree's, a checkpoint's, history's).

#include <string>
#include <string_view>

#include "environment/git_library.hpp"

namespace quaverlin::environment {

// A NUL byte within the first 8192 bytes: git's test of a file's bytes.
bool looks_binary(std::string_view bytes);

// Whether the attributes of `path` (its bytes, '/' separators) have git diff
// it as binary ("-diff", or "binary", which holds it), read as git reads
// them in a work tree: info/attributes, the .gitattributes files on disk or
// else in the index, the user's and the system's.
bool diff_attribute_unset(git_repository* repo, const std::string& path);

// Either of the above for a change of `path` from `old_bytes` to `new_bytes`.
bool diffs_as_binary(git_repository* repo, const std::string& path, std::string_view old_bytes,
                     std::string_view new_bytes);

}  // namespace quaverlin::environment
