#pragma once
// Inline changes of the syntax path: modified rows get the changed tokens
// (leaves) that touch their lines, and class attributes are compared word
// by word.

#include <cstdint>
#include <string_view>
#include <vector>

#include "semantic_diff/tree_matcher.hpp"

namespace quaverlin::semantic_diff {

// A tree's leaves with their byte ranges, in pre-order (so also by start):
// what the changes of a line are looked up in. The pairs do not change
// them, so they can be found while the nodes are paired.
struct TreeLeaf {
  SyntaxNodeId id;
  std::uint32_t start, end;
};
std::vector<TreeLeaf> tree_leaves(const SyntaxTree& tree);

// `old_leaves` and `new_leaves` are the trees' tree_leaves.
void rework_inline_changes(std::vector<AlignedLinePair>& rows, std::string_view old_text, std::string_view new_text,
                           const SideParse& old_parse, const SideParse& new_parse, const SyntaxTree& old_tree,
                           const SyntaxTree& new_tree, const NodeMatching& matching, std::vector<TreeLeaf> old_leaves,
                           std::vector<TreeLeaf> new_leaves);

}  // namespace quaverlin::semantic_diff
