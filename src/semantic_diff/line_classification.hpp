#pragma once
// Which syntax nodes and lines are unchanged under a node pairing, the leaf
// anchors, and from them the side-by-side rows of the syntax path.

#include <string_view>

#include "semantic_diff/line_pairing.hpp"
#include "semantic_diff/tree_matcher.hpp"

namespace quaverlin::semantic_diff {

// A side's lines and the line each node of its tree starts on: what the
// rows read of a side that the node pairs do not change, so that it can be
// found while the nodes are paired. The lines' `unchanged` flags are left
// unset.
struct SideLayout {
  SideLines lines;
  std::vector<std::uint32_t> node_lines;
};
SideLayout lay_out_side(std::string_view text, const SideParse& parse, const SyntaxTree& tree);

// The rows' lines are read from the layouts' texts, which must outlive them.
AlignedRows classify_matched_nodes(std::string_view old_text, std::string_view new_text,
                                   const NodeMatching& matching, const SyntaxTree& old_tree,
                                   const SyntaxTree& new_tree, SideLayout old_layout, SideLayout new_layout,
                                   const std::vector<LinePair>& kept_lines);

}  // namespace quaverlin::semantic_diff
