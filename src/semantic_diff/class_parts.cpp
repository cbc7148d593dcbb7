#include "semantic_diff/class_parts.hpp"

#include <algorithm>

#include "semantic_diff/class_nodes.hpp"

namespace quaverlin::semantic_diff {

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
    const SyntaxNodeId first_body = class_block(tree, parts.front());
    if (first_body == kNoNode) return false;
    joined.push_back(first_body);
    std::uint32_t members_end = 0;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      const SyntaxNodeId part = parts[p];
      const SyntaxNodeId body = class_block(tree, part);
      if (body == kNoNode || tree[part].range != tree[parts.front()].range ||
          tree[body].range.second != tree[part].range.second)
        return false;
      const bool last = p + 1 == parts.size();
      for (SyntaxNodeId member : tree[body].children) {
        const ByteRange r = tree[member].range;
        // The last member stays with the last part only.
        if (!last && r.first >= cls.last_member_start) {
          const SyntaxNodeId end = subtree_end(tree, member);
          for (SyntaxNodeId id = member; id < end; ++id) gone[id] = true;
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
  relink_children(tree);
  // A body begins at its first member, which the first part need not hold
  // (its members may all be in the others).
  for (SyntaxNodeId old_body : joined) {
    if (nodes[new_id[old_body]].children.empty()) return false;
    begin_at_first_member(tree, new_id[old_body], text);
  }
  return true;
}

}  // namespace quaverlin::semantic_diff
