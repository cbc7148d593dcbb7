#include "semantic_diff/edit_script.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace quaverlin::semantic_diff {
namespace {

// The first 40 characters of a node's text.
std::string snippet(std::string_view text, ByteRange r) {
  std::string whole = range_source_text(text, r);
  std::size_t pos = 0, chars = 0;
  while (pos < whole.size() && chars < 40) {
    ++pos;
    while (pos < whole.size() && (static_cast<unsigned char>(whole[pos]) & 0xC0) == 0x80) ++pos;
    ++chars;
  }
  whole.resize(pos);
  return whole;
}

// Children of one parent that kept their parent, on the new side, marked
// when they also kept their order: the longest run of them whose old
// positions increase stays put, and only the others moved. Comparing bare
// positions would call every sibling after an insertion moved.
std::vector<bool> kept_order(const SyntaxTree& a, const SyntaxTree& b, const NodeMatching& m,
                             const std::vector<std::uint32_t>& old_pos) {
  std::vector<bool> kept(b.size(), false);
  std::vector<SyntaxNodeId> stayed;
  std::vector<std::size_t> tails, previous;
  for (const auto& parent : b.nodes) {
    stayed.clear();
    for (SyntaxNodeId n : parent.children) {
      const SyntaxNodeId o = m.old_of(n);
      if (o != kNoNode && a.has_parent(o) && m.new_of(a[o].parent) == b[n].parent) stayed.push_back(n);
    }
    // Longest increasing subsequence of old positions (patience method).
    tails.clear();
    previous.assign(stayed.size(), SIZE_MAX);
    for (std::size_t i = 0; i < stayed.size(); ++i) {
      const auto pos = old_pos[m.old_of(stayed[i])];
      auto it = std::lower_bound(tails.begin(), tails.end(), pos,
                                 [&](std::size_t t, std::uint32_t v) { return old_pos[m.old_of(stayed[t])] < v; });
      if (it != tails.begin()) previous[i] = *(it - 1);
      if (it == tails.end()) {
        tails.push_back(i);
      } else {
        *it = i;
      }
    }
    for (std::size_t i = tails.empty() ? SIZE_MAX : tails.back(); i != SIZE_MAX; i = previous[i]) kept[stayed[i]] = true;
  }
  return kept;
}

// The first line of a node's text, cut to 80 characters with a mark.
std::string first_line_snippet(std::string_view text, ByteRange r) {
  std::string whole = range_source_text(text, r);
  bool cut = false;
  if (auto nl = whole.find('\n'); nl != std::string::npos) {
    whole.resize(nl);
    cut = true;
  }
  std::size_t pos = 0, chars = 0;
  while (pos < whole.size() && chars < 80) {
    ++pos;
    while (pos < whole.size() && (static_cast<unsigned char>(whole[pos]) & 0xC0) == 0x80) ++pos;
    ++chars;
  }
  if (pos < whole.size()) {
    whole.resize(pos);
    cut = true;
  }
  return cut ? whole + "…" : whole;
}

}  // namespace

std::vector<std::uint32_t> child_positions(const SyntaxTree& tree) {
  std::vector<std::uint32_t> pos(tree.size(), 0);
  for (const auto& n : tree.nodes)
    for (std::uint32_t i = 0; i < n.children.size(); ++i) pos[n.children[i]] = i;
  return pos;
}

std::vector<EditStep> generate_edit_script(const SyntaxTree& a, const SyntaxTree& b, const NodeMatching& m) {
  std::vector<EditStep> script;
  // Updates and moves in the new text's order, not in the order the matcher
  // paired the nodes: moves are numbered in this order, and trees that hold
  // the same code in other shapes (unchanged parts left out as leaves) pair
  // their nodes in other orders.
  for (SyntaxNodeId n = 0; n < b.size(); ++n) {
    const SyntaxNodeId o = m.old_of(n);
    if (o == kNoNode) continue;
    if (b[n].leaf_text && a[o].leaf_text != b[n].leaf_text) {
      script.push_back({EditStep::Kind::update, o, n, kNoNode, 0, std::string(*b[n].leaf_text)});
    } else if (!b[n].leaf_text && !a[o].leaf_text && !same_tokens(a[o], b[n])) {
      // A changed operator or keyword is a change like any other.
      script.push_back({EditStep::Kind::update, o, n, kNoNode, 0, {}});
    }
  }
  auto new_pos = child_positions(b);
  auto old_pos = child_positions(a);
  for (SyntaxNodeId n = 0; n < b.size(); ++n) {
    if (!m.new_matched(n) && b.has_parent(n))
      script.push_back({EditStep::Kind::insert, kNoNode, n, b[n].parent, new_pos[n], std::string(b[n].kind_text)});
  }
  const auto kept = kept_order(a, b, m, old_pos);
  for (SyntaxNodeId n = 0; n < b.size(); ++n) {
    const SyntaxNodeId o = m.old_of(n);
    if (o == kNoNode || !a.has_parent(o) || !b.has_parent(n)) continue;
    if (kept[n]) continue;
    script.push_back({EditStep::Kind::move, o, n, b[n].parent, new_pos[n], {}});
  }
  // Post-order of the old tree without recursion: a node after all of its
  // children, children in source order.
  std::vector<std::pair<SyntaxNodeId, std::size_t>> stack{{a.root(), 0}};
  while (!stack.empty()) {
    auto& [id, next] = stack.back();
    if (next < a[id].children.size()) {
      auto child = a[id].children[next++];
      stack.emplace_back(child, 0);
      continue;
    }
    if (!m.old_matched(id)) script.push_back({EditStep::Kind::remove, id, kNoNode, kNoNode, 0, {}});
    stack.pop_back();
  }
  return script;
}

EditTranslation translate_edit_script(const std::vector<EditStep>& script, const SyntaxTree& a, const SyntaxTree& b,
                                      std::string_view old_text, std::string_view new_text) {
  EditTranslation out;
  for (const auto& step : script) {
    switch (step.kind) {
      case EditStep::Kind::insert: {
        auto r = named_node_range(b, step.new_node);
        if (!r) break;
        out.change_ranges.push_back({"new", r->first, r->second, "insert", std::nullopt});
        out.operations.push_back(
            {"insert", fmt::format("{} added: '{}'", step.text, snippet(new_text, *r)), std::nullopt, *r});
        ++out.additions;
        break;
      }
      case EditStep::Kind::remove: {
        auto r = named_node_range(a, step.old_node);
        if (!r) break;
        out.change_ranges.push_back({"old", r->first, r->second, "delete", std::nullopt});
        out.operations.push_back({"delete",
                                  fmt::format("{} removed: '{}'", a[step.old_node].kind_text, snippet(old_text, *r)),
                                  *r, std::nullopt});
        ++out.deletions;
        break;
      }
      case EditStep::Kind::move: {
        auto ro = named_node_range(a, step.old_node);
        auto rn = named_node_range(b, step.new_node);
        if (!ro || !rn) break;
        out.operations.push_back({"move", fmt::format("{} moved", a[step.old_node].kind_text), *ro, *rn});
        break;
      }
      case EditStep::Kind::update: {
        auto ro = named_node_range(a, step.old_node);
        auto rn = named_node_range(b, step.new_node);
        if (!ro || !rn) break;
        if (!b[step.new_node].leaf_text) {
          // Only the node's own tokens changed: show just those.
          auto to = changed_token_span(a[step.old_node], old_text, b[step.new_node], new_text);
          auto tn = changed_token_span(b[step.new_node], new_text, a[step.old_node], old_text);
          if (!to && !tn) break;
          const auto first = static_cast<std::uint32_t>(out.change_ranges.size());
          if (to) out.change_ranges.push_back({"old", to->first, to->second, "update", tn ? std::optional(first + 1) : std::nullopt});
          if (tn) out.change_ranges.push_back({"new", tn->first, tn->second, "update", to ? std::optional(first) : std::nullopt});
          out.operations.push_back({"update",
                                    fmt::format("{} '{}' changed to '{}'", kind_prefix(a[step.old_node].kind_text),
                                                to ? snippet(old_text, *to) : std::string(),
                                                tn ? snippet(new_text, *tn) : std::string()),
                                    to ? to : ro, tn ? tn : rn});
          ++out.additions;
          ++out.deletions;
          break;
        }
        auto first = static_cast<std::uint32_t>(out.change_ranges.size());
        out.change_ranges.push_back({"old", ro->first, ro->second, "update", first + 1});
        out.change_ranges.push_back({"new", rn->first, rn->second, "update", first});
        // Only a name that changed is a rename; a literal, a comment or a
        // string is an update. The texts are cut as in every description: a
        // changed leaf can be a whole generated file.
        const auto kind = kind_prefix(a[step.old_node].kind_text);
        const bool name = kind.find("identifier") != std::string_view::npos || kind.find("name") != std::string_view::npos;
        out.operations.push_back({name ? "rename" : "update",
                                  fmt::format("{} '{}' changed to '{}'", a[step.old_node].kind_text,
                                              first_line_snippet(old_text, *ro), first_line_snippet(new_text, *rn)),
                                  *ro, *rn});
        ++out.additions;
        ++out.deletions;
        break;
      }
    }
  }
  return out;
}

}  // namespace quaverlin::semantic_diff
