#include "semantic_diff/member_leaves.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace quaverlin::semantic_diff {
namespace {

// The body of the root's child that begins at `start` as a class, or
// kNoNode.
SyntaxNodeId class_body(const SyntaxTree& tree, std::uint32_t start) {
  const auto& children = tree[tree.root()].children;
  auto at = std::ranges::lower_bound(children, start, {}, [&](SyntaxNodeId id) { return tree[id].range.first; });
  if (at == children.end() || tree[*at].range.first != start || kind_prefix(tree[*at].kind_text) != "class_definition")
    return kNoNode;
  const auto& parts = tree[*at].children;
  if (parts.empty() || tree[parts.back()].kind_text != "block") return kNoNode;
  return parts.back();
}

}  // namespace

bool add_member_leaves(SyntaxTree& tree, std::string_view text, const std::vector<MemberLeaves>& members,
                       std::size_t max_nodes) {
  if (members.empty()) return true;
  std::size_t added = 0;
  // Per body, the members that go into it.
  std::vector<std::pair<SyntaxNodeId, const MemberLeaves*>> bodies;
  for (const auto& m : members) {
    const SyntaxNodeId body = class_body(tree, m.class_start);
    if (body == kNoNode) return false;
    for (const auto& child : m.children) {
      if (!child.named) return false;
      // Between the body's own children, never across one.
      for (SyntaxNodeId id : tree[body].children) {
        const ByteRange r = tree[id].range;
        if (r.first < child.range.second && child.range.first < r.second) return false;
      }
      // Inside its class, after the `class` line.
      if (child.range.first <= tree[tree[body].parent].range.first || child.range.second > tree[body].range.second)
        return false;
    }
    added += m.children.size();
    bodies.emplace_back(body, &m);
  }
  if (tree.size() + added > max_nodes) return false;
  std::ranges::sort(bodies);
  const std::string_view own(tree.source.get(), text.size());

  // The nodes again in pre-order, the members among their body's children
  // by where they begin.
  std::vector<SyntaxNode> nodes;
  nodes.reserve(tree.size() + added);
  auto leaf = [&](const OutsideChild& child, SyntaxNodeId parent) {
    SyntaxNode node;
    node.kind_text = tree.made_texts.emplace_back(child.kind_text);
    node.range = child.range;
    node.subtree_hash = child.text_hash;
    node.parent = parent;
    const auto piece = own.substr(child.range.first, child.range.second - child.range.first);
    node.leaf_text = child.utf8 ? piece : std::string_view(tree.made_texts.emplace_back(text::lossy_utf8(piece)));
    nodes.push_back(node);
  };
  // A node (or a member) to put out, under its parent's new id.
  struct Step {
    SyntaxNodeId old_id;
    SyntaxNodeId new_parent;
    const OutsideChild* member = nullptr;
  };
  std::vector<Step> stack{{tree.root(), kNoNode}};
  std::vector<Step> in_order;
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    if (step.member) {
      leaf(*step.member, step.new_parent);
      continue;
    }
    const auto id = static_cast<SyntaxNodeId>(nodes.size());
    SyntaxNode node = tree.nodes[step.old_id];
    node.parent = step.new_parent;
    nodes.push_back(node);
    // The children in order, and in a body its members between them.
    in_order.clear();
    const auto found = std::ranges::lower_bound(bodies, step.old_id, {}, [](const auto& b) { return b.first; });
    const std::vector<OutsideChild>* members =
        found != bodies.end() && found->first == step.old_id ? &found->second->children : nullptr;
    std::size_t next = 0;
    for (SyntaxNodeId c : tree[step.old_id].children) {
      for (; members && next < members->size() && (*members)[next].range.first < tree[c].range.first; ++next)
        in_order.push_back({0, id, &(*members)[next]});
      in_order.push_back({c, id});
    }
    for (; members && next < members->size(); ++next) in_order.push_back({0, id, &(*members)[next]});
    stack.insert(stack.end(), in_order.rbegin(), in_order.rend());
  }

  // Children in id order are each parent's children in source order.
  const std::size_t n = nodes.size();
  std::vector<std::uint32_t> count(n, 0);
  for (std::size_t i = 1; i < n; ++i) ++count[nodes[i].parent];
  tree.child_store.assign(n > 0 ? n - 1 : 0, 0);
  std::uint32_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    nodes[i].children = std::span<const SyntaxNodeId>(tree.child_store.data() + at, count[i]);
    at += count[i];
    count[i] = at - count[i];
  }
  for (std::size_t i = 1; i < n; ++i) tree.child_store[count[nodes[i].parent]++] = static_cast<SyntaxNodeId>(i);
  // A body begins at its first member, which the parse may have left out.
  for (auto& node : nodes) {
    if (node.kind_text != "block" || node.children.empty() || node.parent == kNoNode || nodes[node.parent].parent != 0)
      continue;
    const std::uint32_t first = nodes[node.children.front()].range.first;
    if (first < node.range.first) {
      node.range.first = first;
      node.subtree_hash = normalized_text_hash(text, node.range.first, node.range.second);
    }
  }
  tree.nodes = std::move(nodes);
  return true;
}

}  // namespace quaverlin::semantic_diff
