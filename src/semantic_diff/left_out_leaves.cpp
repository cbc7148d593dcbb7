#include "semantic_diff/left_out_leaves.hpp"

#include <algorithm>
#include <vector>

#include "semantic_diff/task_thread.hpp"

namespace quaverlin::semantic_diff {
namespace {

// The hashes of the leaves among the root's children and among the
// children of its classes' bodies.
void add_left_out(const SyntaxTree& tree, std::vector<std::uint64_t>& out) {
  if (tree.size() == 0) return;
  for (SyntaxNodeId child : tree[tree.root()].children) {
    if (tree.is_leaf(child)) {
      out.push_back(tree[child].subtree_hash);
      continue;
    }
    if (kind_prefix(tree[child].kind_text) != "class_definition") continue;
    const auto& parts = tree[child].children;
    if (parts.empty() || tree[parts.back()].kind_text != "block") continue;
    for (SyntaxNodeId member : tree[parts.back()].children)
      if (tree.is_leaf(member)) out.push_back(tree[member].subtree_hash);
  }
}

// From this many nodes in both trees together, each tree's nodes are
// counted on a thread of its own: below, a thread costs more than it saves.
constexpr std::size_t kCountBesideFrom = 8 * 1024;

// Per hash of `hashes`, how many inner nodes of the tree (other than its
// root) have it.
std::vector<std::uint32_t> inner_nodes_with(const SyntaxTree& tree, const std::vector<std::uint64_t>& hashes) {
  std::vector<std::uint32_t> count(hashes.size(), 0);
  for (SyntaxNodeId id = 1; id < tree.size(); ++id) {
    if (tree.is_leaf(id)) continue;
    const auto at = std::ranges::lower_bound(hashes, tree[id].subtree_hash);
    if (at != hashes.end() && *at == tree[id].subtree_hash) ++count[static_cast<std::size_t>(at - hashes.begin())];
  }
  return count;
}

}  // namespace

bool left_out_text_also_parsed(const SyntaxTree& old_tree, const SyntaxTree& new_tree) {
  std::vector<std::uint64_t> hashes;
  add_left_out(old_tree, hashes);
  add_left_out(new_tree, hashes);
  std::ranges::sort(hashes);
  const auto [end, last] = std::ranges::unique(hashes);
  hashes.erase(end, last);
  if (old_tree.size() + new_tree.size() < kCountBesideFrom)
    return inner_nodes_with(old_tree, hashes) != inner_nodes_with(new_tree, hashes);
  std::vector<std::uint32_t> old_count, new_count;
  run_side_by_side([&] { old_count = inner_nodes_with(old_tree, hashes); },
                   [&] { new_count = inner_nodes_with(new_tree, hashes); });
  return old_count != new_count;
}

}  // namespace quaverlin::semantic_diff
