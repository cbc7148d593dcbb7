#pragma once
// One side's line hunks against the base, for telling when a clean line
// merge needs no syntax check: the two sides' edits lie apart and cannot
// combine into a syntax error or a name defined twice.

#include <string_view>

namespace quaverlin::semantic_merge {

// True when the clean line merge of `ours` and `theirs` over `base` is safe
// without parsing: every hunk of one side lies at least three lines from
// every hunk of the other; every hunk keeps its count of each bracket and
// quote (and, where layout carries meaning, its indentation widths), so no
// edit opens or closes a scope or a string; and no word that one side added
// appears on a line the other side added, so no name can end up declared
// twice. Anything else leaves the decision to the syntax check.
bool sides_apart(std::string_view base, std::string_view ours, std::string_view theirs, bool layout_language);

}  // namespace quaverlin::semantic_merge
