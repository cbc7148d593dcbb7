#pragma once
// The edit script of a node pairing (updates, inserts, moves, deletes) and
// its translation into the operations and change ranges of a diff.

#include <string>
#include <string_view>
#include <vector>

#include "semantic_diff/records.hpp"
#include "semantic_diff/tree_matcher.hpp"

namespace quaverlin::semantic_diff {

struct EditStep {
  enum class Kind { update, insert, move, remove };
  Kind kind;
  SyntaxNodeId old_node = kNoNode;
  SyntaxNodeId new_node = kNoNode;
  SyntaxNodeId new_parent = kNoNode;
  std::uint32_t position = 0;
  // update: the new leaf text (empty for a change of an inner node's own
  // tokens: an operator, a keyword); insert: the new kind text
  std::string text;
};

std::vector<EditStep> generate_edit_script(const SyntaxTree& old_tree, const SyntaxTree& new_tree,
                                           const NodeMatching& matching);

struct EditTranslation {
  std::vector<ChangeRange> change_ranges;
  std::vector<DiffOperation> operations;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
};

EditTranslation translate_edit_script(const std::vector<EditStep>& script, const SyntaxTree& old_tree,
                                      const SyntaxTree& new_tree, std::string_view old_text,
                                      std::string_view new_text);

// Index of each node among its parent's children (0 for the root).
std::vector<std::uint32_t> child_positions(const SyntaxTree& tree);

}  // namespace quaverlin::semantic_diff
