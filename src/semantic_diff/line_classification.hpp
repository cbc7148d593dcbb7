#pragma once
// Which syntax nodes and lines are unchanged under a node pairing, the leaf
// anchors, and from them the side-by-side rows of the syntax path.

#include <string_view>

#include "semantic_diff/line_pairing.hpp"
#include "semantic_diff/tree_matcher.hpp"

namespace quaverlin::semantic_diff {

AlignedRows classify_matched_nodes(std::string_view old_text, std::string_view new_text,
                                   const NodeMatching& matching, const SyntaxTree& old_tree,
                                   const SyntaxTree& new_tree, const TSTree* old_parse, const TSTree* new_parse,
                                   const std::vector<LinePair>& kept_lines);

}  // namespace quaverlin::semantic_diff
