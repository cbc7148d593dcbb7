#pragma once
// Pairing the nodes of two syntax trees in the manner of GumTree: a
// top-down phase over isomorphic subtrees, a bottom-up phase over containers
// by dice similarity, then the corrections of the syntax path (unpairing
// doubtful pairs and recovering equal leaves under matched parents).

#include <optional>
#include <utility>
#include <vector>

#include "semantic_diff/parse.hpp"
#include "semantic_diff/syntax_tree.hpp"

namespace quaverlin::semantic_diff {

struct NodeMatching {
  std::vector<SyntaxNodeId> old_to_new;
  std::vector<SyntaxNodeId> new_to_old;
  std::vector<std::pair<SyntaxNodeId, SyntaxNodeId>> pairs;  // in the order added

  void add(SyntaxNodeId old_id, SyntaxNodeId new_id);
  [[nodiscard]] SyntaxNodeId new_of(SyntaxNodeId old_id) const {
    return old_id < old_to_new.size() ? old_to_new[old_id] : kNoNode;
  }
  [[nodiscard]] SyntaxNodeId old_of(SyntaxNodeId new_id) const {
    return new_id < new_to_old.size() ? new_to_old[new_id] : kNoNode;
  }
  [[nodiscard]] bool old_matched(SyntaxNodeId id) const { return new_of(id) != kNoNode; }
  [[nodiscard]] bool new_matched(SyntaxNodeId id) const { return old_of(id) != kNoNode; }
};

struct MatcherSettings {
  std::size_t min_height = 1;
  double similarity_threshold = 0.0;
  std::optional<Deadline> deadline;
};

// The GumTree pairs; nothing when the deadline passed.
std::optional<NodeMatching> match_trees(const SyntaxTree& old_tree, const SyntaxTree& new_tree,
                                        const MatcherSettings& settings);

// Removes doubtful pairs until a pass removes none.
NodeMatching correct_matching(const SyntaxTree& old_tree, const SyntaxTree& new_tree, NodeMatching matching);

// Pairs equal unmatched leaves under matched parents.
void recover_leaves_under_matched_parents(const SyntaxTree& old_tree, const SyntaxTree& new_tree,
                                          NodeMatching& matching);

}  // namespace quaverlin::semantic_diff
