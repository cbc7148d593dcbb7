/*
 * Finds and repairs class bodies by walking last children and rebuilding child lists from parent
 * links, which callers must set before relinking.
 */
#include "semantic_diff/class_nodes.hpp"

#include <cstdint>
#include <vector>

namespace quaverlin::semantic_diff {

SyntaxNodeId class_block(const SyntaxTree& tree, SyntaxNodeId id) {
  if (kind_prefix(tree[id].kind_text) != "class_definition" || tree.is_leaf(id)) return kNoNode;
  const SyntaxNodeId body = tree[id].children.back();
  return tree[body].kind_text == "block" && !tree.is_leaf(body) ? body : kNoNode;
}

// In pre-order the last descendant has the highest id, so following last children reaches it.
SyntaxNodeId subtree_end(const SyntaxTree& tree, SyntaxNodeId id) {
  while (!tree.is_leaf(id)) id = tree[id].children.back();
  return id + 1;
}

void relink_children(SyntaxTree& tree) {
  auto& nodes = tree.nodes;
  const std::size_t n = nodes.size();
  std::vector<std::uint32_t> count(n, 0);
  // Node 0 is skipped as the root; any other node needs a valid parent index.
  for (std::size_t i = 1; i < n; ++i) ++count[nodes[i].parent];
  tree.child_store.assign(n > 0 ? n - 1 : 0, 0);
  std::uint32_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    nodes[i].children = std::span<const SyntaxNodeId>(tree.child_store.data() + at, count[i]);
    at += count[i];
    // The count becomes the parent's next free slot: parents 0, 1, 0 for nodes 1 to 3 give slots
    // 0, 2, 3, 3 and a store of 1, 3, 2.
    count[i] = at - count[i];
  }
  for (std::size_t i = 1; i < n; ++i) tree.child_store[count[nodes[i].parent]++] = static_cast<SyntaxNodeId>(i);
}

void begin_at_first_member(SyntaxTree& tree, SyntaxNodeId body, std::string_view text) {
  SyntaxNode& node = tree.nodes[body];
  if (node.children.empty()) return;
  const std::uint32_t first = tree[node.children.front()].range.first;
  if (first == node.range.first) return;
  node.range.first = first;
  // The hash covers the range's text, so it must follow the new start.
  node.subtree_hash = normalized_text_hash(text, node.range.first, node.range.second);
}

}  // namespace quaverlin::semantic_diff
