#pragma once
// The patch of a work tree against HEAD as git itself computes it, read into
// the form the git library's patch printer gives (see diff.hpp): git reads
// only the files whose stat data changed, on many threads, and compares trees
// through the index's cached tree hashes, where the library compares every
// tree of HEAD and looks up attributes file by file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/diff.hpp"
#include "environment/git_library.hpp"

namespace quaverlin::environment {

// Reads `git diff --full-index` patch text (with the a/ and b/ prefixes)
// into one entry per file, in the library's form: file header with ids
// shortened to 7 digits, hunk headers, lines (' ', '+', '-'), the end-of-file
// markers and binary notices, each handed to the printer with the library's
// origin character. Nothing when the text holds something this reader
// doesn't know.
std::optional<std::vector<WorkingFileDiff>> parse_git_patch(std::string_view patch);

// The whole working-tree diff: `git diff HEAD` for tracked files and, for the
// untracked ones git lists (`git ls-files --others --exclude-standard`), the
// library's patch of the file's bytes as wholly added; sorted by path. The
// git runs go side by side. Nothing when git can't run or the work tree holds
// something only the library's own diff renders faithfully (conflicts,
// quoted paths, submodules, copies).
std::optional<std::vector<WorkingFileDiff>> git_working_tree_diff(git_repository* repo,
                                                                 const std::optional<std::string>& path_filter,
                                                                 std::uint32_t context_lines);

}  // namespace quaverlin::environment
