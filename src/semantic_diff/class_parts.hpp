#pragma once
// A long class parsed in several pieces, each holding the class's line, a
// run of its members and its last member: a tree built from the pieces
// holds one class per piece, each spanning the whole class. Joined, they
// are the class a parse of the whole text gives: the first one's nodes,
// with the members of the others in its body, and the last member once.

#include <cstdint>
#include <string_view>
#include <vector>

#include "semantic_diff/syntax_tree.hpp"

namespace quaverlin::semantic_diff {

struct ClassParts {
  std::uint32_t class_start = 0;        // the byte its `class` line begins at
  std::uint32_t last_member_start = 0;  // the byte its last member begins at
};

// False, and the tree in any state, when a class does not stand as two or
// more children of the root one after the other, each a class with a body
// that ends it, spanning the same bytes, their members in order.
bool join_class_parts(SyntaxTree& tree, std::string_view text, const std::vector<ClassParts>& classes);

}  // namespace quaverlin::semantic_diff
