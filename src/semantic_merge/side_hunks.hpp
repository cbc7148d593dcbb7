#pragma once
// One side's line hunks against the base, for telling when a clean line
// merge needs no syntax check: the two sides' edits lie apart and cannot
// combine into a syntax error or a name defined twice.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace quaverlin::semantic_merge {

// True when the clean line merge of `ours` and `theirs` over `base` is safe
// without parsing: every hunk of one side lies at least three lines from
// every hunk of the other; every hunk keeps its count of each bracket and
// quote (and, where layout carries meaning, its indentation widths), so no
// edit opens or closes a scope or a string; and no word that one side added
// appears on a line the other side added, so no name can end up declared
// twice. Anything else leaves the decision to the syntax check.
// Where `side` differs from `base`, line by line: 0-based, half-open line
// ranges of each, in order. Nothing when the texts cannot be diffed as
// lines (a missing final newline on one side only).
struct LineHunk {
  std::size_t base_start, base_end, side_start, side_end;
};
std::optional<std::vector<LineHunk>> line_hunks(std::string_view base, std::string_view side);

bool sides_apart(std::string_view base, std::string_view ours, std::string_view theirs, bool layout_language);

}  // namespace quaverlin::semantic_merge
