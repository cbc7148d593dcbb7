#pragma once
// Inline changes of the syntax path: modified rows get the changed tokens
// (leaves) that touch their lines, and class attributes are compared word
// by word.

#include <string_view>
#include <vector>

#include "semantic_diff/tree_matcher.hpp"

namespace quaverlin::semantic_diff {

void rework_inline_changes(std::vector<AlignedLinePair>& rows, std::string_view old_text, std::string_view new_text,
                           const TSTree* old_parse, const TSTree* new_parse, const SyntaxTree& old_tree,
                           const SyntaxTree& new_tree, const NodeMatching& matching);

}  // namespace quaverlin::semantic_diff
