#pragma once
// What joining a class's parts and putting its members back share on a
// tree built from parses: the class's body, each parent's children after
// nodes moved, and a body that begins at its first member.

#include <string_view>

#include "semantic_diff/syntax_tree.hpp"

namespace quaverlin::semantic_diff {

// The body of the class at `id`: its last child, a block that holds
// children; kNoNode for any other node.
SyntaxNodeId class_block(const SyntaxTree& tree, SyntaxNodeId id);

// One past the last node of the subtree at `id`, in pre-order.
SyntaxNodeId subtree_end(const SyntaxTree& tree, SyntaxNodeId id);

// Every node's children read again from the parents: children in id order
// are each parent's children in source order.
void relink_children(SyntaxTree& tree);

// The body at `body` made to begin at its first child, where it began
// elsewhere (its text hash found again).
void begin_at_first_member(SyntaxTree& tree, SyntaxNodeId body, std::string_view text);

}  // namespace quaverlin::semantic_diff
