#pragma once
// A class's unchanged members, read from a parse of their own, put into the
// body of that class in a tree built from a parse that left them out: the
// tree then holds the class as a parse of the whole text gives it, each
// such member one leaf of its whole text, as an unchanged top-level item is.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "semantic_diff/syntax_tree.hpp"

namespace quaverlin::semantic_diff {

struct MemberLeaves {
  std::uint32_t class_start = 0;  // the byte its class begins at, a child of the root
  std::vector<OutsideChild> children;  // of the class's body, in order
};

// False, and the tree as it was, when a class is not a child of the root
// with a body of its own in the tree, two lists name one class, a member
// overlaps a child there, or the tree would grow past `max_nodes`. The
// members go in without moving the other nodes elsewhere when the tree
// was built with room for them (RootSelection::more_nodes).
bool add_member_leaves(SyntaxTree& tree, std::string_view text, const std::vector<MemberLeaves>& members,
                       std::size_t max_nodes);

// Whether every member `add_member_leaves` put into `tree` is paired, as
// `paired` tells. Such a leaf pairs only below its body's partner, where
// one parse of the whole text would hold the member's own nodes, which
// pair wherever their text is again: should any stay unpaired, the diff of
// the whole trees may read otherwise.
bool member_leaves_paired(const SyntaxTree& tree, const std::vector<MemberLeaves>& members,
                          const std::function<bool(SyntaxNodeId)>& paired);

}  // namespace quaverlin::semantic_diff
