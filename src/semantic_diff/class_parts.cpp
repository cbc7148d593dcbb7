#include "semantic_diff/class_parts.hpp"

#include <algorithm>

namespace quaverlin::semantic_diff {
namespace {

// One past the last node of the subtree at `id`, in pre-order.
SyntaxNodeId subtree_end(const SyntaxTree& tree, SyntaxNodeId id) {
  while (!tree.is_leaf(id)) id = tree[id].children.back();
  return id + 1;
}

// The class's body: its last child, a block.
SyntaxNodeId body_of(const SyntaxTree& tree, SyntaxNodeId id) {
  if (kind_prefix(tree[id].kind_text) != "class_definition" || tree.is_leaf(id)) return kNoNode;
  const SyntaxNodeId body = tree[id].children.back();
  return tree[body].kind_text == "block" && !tree.is_leaf(body) ? body : kNoNode;
}

}  // namespace

bool join_class_parts(SyntaxTree& tree, std::string_view text, const std::vector<ClassParts>& classes) {
  if (classes.empty()) return true;
  auto& nodes = tree.nodes;
  const std::size_t n = nodes.size();
  std::vector<bool> gone(n, false);
  const auto& roots = tree[tree.root()].children;
  std::vector<SyntaxNodeId> joined;
  for (const ClassParts& cls : classes) {
    auto at = std::ranges::lower_bound(roots, cls.class_start, {}, [&](SyntaxNodeId id) { return tree[id].range.first; });
    std::vector<SyntaxNodeId> parts;
    for (; at != roots.end() && tree[*at].range.first == cls.class_start; ++at) parts.push_back(*at);
    if (parts.size() < 2) return false;
    const SyntaxNodeId first_body = body_of(tree, parts.front());
    if (first_body == kNoNode) return false;
    joined.push_back(first_body);
    std::uint32_t members_end = 0;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      const SyntaxNodeId part = parts[p];
      const SyntaxNodeId body = body_of(tree, part);
      if (body == kNoNode || tree[part].range != tree[parts.front()].range ||
          tree[body].range.second != tree[part].range.second)
        return false;
      const bool last = p + 1 == parts.size();
      for (SyntaxNodeId member : tree[body].children) {
        const ByteRange r = tree[member].range;
        // The last member stays with the last part only.
        if (!last && r.first >= cls.last_member_start) {
          for (SyntaxNodeId id = member; id < subtree_end(tree, member); ++id) gone[id] = true;
          continue;
        }
        if (r.first < members_end) return false;
        members_end = r.second;
        nodes[member].parent = first_body;
      }
      // The others' own nodes go: the class, its name and bases, its body
      // (the class's last child, so these come first in pre-order).
      if (p > 0)
        for (SyntaxNodeId id = part; id <= body; ++id) gone[id] = true;
    }
  }
  // What stays moves down in place, in order; each parent is a node that
  // stays.
  std::vector<SyntaxNodeId> new_id(n, kNoNode);
  SyntaxNodeId kept = 0;
  for (std::size_t id = 0; id < n; ++id) {
    if (gone[id]) continue;
    new_id[id] = kept;
    SyntaxNode node = nodes[id];
    if (node.parent != kNoNode) {
      if (gone[node.parent]) return false;
      node.parent = new_id[node.parent];
    }
    nodes[kept++] = node;
  }
  nodes.resize(kept);
  // Children in id order are each parent's children in source order.
  std::vector<std::uint32_t> count(kept, 0);
  for (std::size_t i = 1; i < kept; ++i) ++count[nodes[i].parent];
  tree.child_store.assign(kept > 0 ? kept - 1 : 0, 0);
  std::uint32_t at = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    nodes[i].children = std::span<const SyntaxNodeId>(tree.child_store.data() + at, count[i]);
    at += count[i];
    count[i] = at - count[i];
  }
  for (std::size_t i = 1; i < kept; ++i) tree.child_store[count[nodes[i].parent]++] = static_cast<SyntaxNodeId>(i);
  // A body begins at its first member, which the first part need not hold
  // (its members may all be in the others).
  for (SyntaxNodeId old_body : joined) {
    SyntaxNode& body = nodes[new_id[old_body]];
    if (body.children.empty()) return false;
    const std::uint32_t first = nodes[body.children.front()].range.first;
    if (first != body.range.first) {
      body.range.first = first;
      body.subtree_hash = normalized_text_hash(text, body.range.first, body.range.second);
    }
  }
  return true;
}

}  // namespace quaverlin::semantic_diff
