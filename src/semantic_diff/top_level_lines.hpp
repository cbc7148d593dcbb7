#pragma once
// The lines of a source text where a top-level item can begin, told by
// reading its strings, comments and brackets without a parse: what lets a
// check parse only the stretches around a merge's hunks, as texts of their
// own, instead of the whole file, and a diff parse only the stretches
// around its edits.

#include <cstddef>
#include <cstdint>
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

// For each line as above: the column at which an item can begin there (a
// statement, a declaration or a decorator at that indentation), or
// kNoItem. Inside Python's blocks this tells where a class body's members
// begin; the other languages' members stand inside brackets, where no item
// is told. Column 0 is where top_level_lines answers true.
// kInsideItem where the line begins inside a string, a comment or brackets,
// or carries on the line before.
inline constexpr std::uint32_t kNoItem = 0xFFFFFFFFu;
inline constexpr std::uint32_t kInsideItem = 0xFFFFFFFEu;
std::optional<std::vector<std::uint32_t>> item_columns(std::string_view language, std::string_view text);

// Whether the language is one this reads.
bool scans_top_level_lines(std::string_view language);

}  // namespace quaverlin::semantic_diff
