#pragma once
// The lines of a source text where a top-level item can begin, told by
// reading its strings, comments and brackets without a parse: what lets a
// check parse only the stretches around a merge's hunks, as texts of their
// own, instead of the whole file, and a diff parse only the stretches
// around its edits.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace quaverlin::semantic_diff {

// For each line of `text` (0-based, as many as the text has lines, plus
// one for its end): whether a top-level item can begin there. A line
// counts when it starts in the first column with a word or a decorator,
// outside every string, comment, bracket and preprocessor condition, and
// the code line before it ended an item. Nothing for a language this does
// not know, or a text whose brackets, strings or conditions do not close.
std::optional<std::vector<bool>> top_level_lines(std::string_view language, std::string_view text);

// Whether the language is one this reads.
bool scans_top_level_lines(std::string_view language);

}  // namespace quaverlin::semantic_diff
