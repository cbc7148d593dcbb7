#pragma once
// Whether trees that hold unchanged code as one leaf each (a top-level item,
// or a class's member) still pair their nodes as the whole trees would.
// Where the same text stands both as such a leaf and as a parsed node
// elsewhere (a function edited whose old text another, unchanged one still
// has), the whole trees see two equal subtrees and pair each by its place;
// a leaf and a subtree are not equal shapes, and the matcher may pair the
// edited one with the leaf's partner instead, showing an edit as a removal
// and an addition.

#include "semantic_diff/syntax_tree.hpp"

namespace quaverlin::semantic_diff {

// Whether a leaf child of the root or of a top-level class's body in
// either tree has the text of inner nodes (other than a root) that the two
// trees do not hold as many of: where both hold as many, each pairs with
// its like as in the whole trees.
bool left_out_text_also_parsed(const SyntaxTree& old_tree, const SyntaxTree& new_tree);

}  // namespace quaverlin::semantic_diff
