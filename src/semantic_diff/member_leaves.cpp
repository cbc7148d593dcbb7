#include "semantic_diff/member_leaves.hpp"

#include <algorithm>

#include "semantic_diff/class_nodes.hpp"
#include "text/utf8.hpp"

namespace quaverlin::semantic_diff {
namespace {

// The body of the root's child that begins at `start` as a class, or
// kNoNode.
SyntaxNodeId class_body(const SyntaxTree& tree, std::uint32_t start) {
  const auto& children = tree[tree.root()].children;
  auto at = std::ranges::lower_bound(children, start, {}, [&](SyntaxNodeId id) { return tree[id].range.first; });
  if (at == children.end() || tree[*at].range.first != start) return kNoNode;
  return class_block(tree, *at);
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
  // Two lists for one body would put their members in twice.
  for (std::size_t b = 1; b < bodies.size(); ++b)
    if (bodies[b].first == bodies[b - 1].first) return false;
  const std::string_view own(tree.source.get(), text.size());

  // Where each member goes in pre-order: before the first of its body's
  // children that begins after it (and after the members before it), else
  // after the body's last node. The bodies are apart and in order, so these
  // places come in order too.
  struct Insert {
    SyntaxNodeId before;
    SyntaxNodeId body;
    const OutsideChild* member;
  };
  std::vector<Insert> inserts;
  inserts.reserve(added);
  for (const auto& [body, m] : bodies) {
    const SyntaxNodeId end = subtree_end(tree, body);
    const auto& kids = tree[body].children;
    std::size_t k = 0;
    for (const auto& member : m->children) {
      while (k < kids.size() && tree[kids[k]].range.first <= member.range.first) ++k;
      inserts.push_back({k < kids.size() ? kids[k] : end, body, &member});
    }
  }

  // The nodes move up in place, each past the members that go before it,
  // last first; the members then fill the places left. A node's new id is
  // its old one plus the members going before it or at it.
  std::vector<SyntaxNodeId> before;
  before.reserve(inserts.size());
  for (const auto& insert : inserts) before.push_back(insert.before);
  auto new_id = [&](SyntaxNodeId id) {
    return id + static_cast<SyntaxNodeId>(std::ranges::upper_bound(before, id) - before.begin());
  };
  auto& nodes = tree.nodes;
  const std::size_t old_size = nodes.size();
  nodes.resize(old_size + inserts.size());
  std::size_t going_before = inserts.size();
  for (std::size_t id = old_size; id-- > 0;) {
    while (going_before > 0 && before[going_before - 1] > id) --going_before;
    SyntaxNode& node = nodes[id + going_before];
    node = nodes[id];
    if (node.parent != kNoNode) node.parent = new_id(node.parent);
  }
  for (std::size_t i = 0; i < inserts.size(); ++i) {
    const OutsideChild& child = *inserts[i].member;
    SyntaxNode node;
    node.kind_text = tree.made_texts.emplace_back(child.kind_text);
    node.range = child.range;
    node.subtree_hash = child.text_hash;
    node.parent = new_id(inserts[i].body);
    const auto piece = own.substr(child.range.first, child.range.second - child.range.first);
    node.leaf_text = child.utf8 ? piece : std::string_view(tree.made_texts.emplace_back(text::lossy_utf8(piece)));
    nodes[inserts[i].before + i] = node;
  }

  relink_children(tree);
  // A body begins at its first member, which the parse may have left out.
  for (const auto& [body, m] : bodies) begin_at_first_member(tree, new_id(body), text);
  return true;
}

bool member_leaves_paired(const SyntaxTree& tree, const std::vector<MemberLeaves>& members,
                          const std::function<bool(SyntaxNodeId)>& paired) {
  for (const auto& m : members) {
    const SyntaxNodeId body = class_body(tree, m.class_start);
    if (body == kNoNode) return false;
    const auto& kids = tree[body].children;
    std::size_t k = 0;
    for (const auto& member : m.children) {
      while (k < kids.size() && tree[kids[k]].range.first < member.range.first) ++k;
      if (k == kids.size() || tree[kids[k]].range != member.range || !paired(kids[k])) return false;
    }
  }
  return true;
}

}  // namespace quaverlin::semantic_diff
