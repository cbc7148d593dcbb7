#pragma once
// One side's line hunks against the base, for telling when a clean line
// merge needs no syntax check: the two sides' edits lie apart and cannot
// combine into a syntax error or a name defined twice.

#include <cstddef>
#include <optional>
#include <string>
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

// One side's hunks against the base as the line diff gives them.
struct SideHunk {
  std::size_t start = 0;  // in base lines, 1-based as the diff reports them
  std::size_t end = 0;    // one past the last base line removed
  std::size_t side_start = 0, side_end = 0;  // the lines added, 0-based, half-open
  std::string removed, added;
};
struct SideDiff {
  std::vector<SideHunk> hunks;
  bool ok = true;
};
// Both sides' hunks, diffed once for every check below.
struct SideDiffs {
  SideDiff ours, theirs;
};
SideDiff diff_side(std::string_view base, std::string_view side);
SideDiffs diff_sides(std::string_view base, std::string_view ours, std::string_view theirs);

// The hunks of a clean line merge's `merged` text against `base`, from the
// sides' own: nothing unless `merged` is the base with each side's hunks
// put in.
std::optional<std::vector<LineHunk>> merged_hunks(const SideDiffs& sides, std::string_view base,
                                                  std::string_view merged);

bool sides_apart(const SideDiffs& sides, bool layout_language);
bool sides_apart(std::string_view base, std::string_view ours, std::string_view theirs, bool layout_language);

}  // namespace quaverlin::semantic_merge
