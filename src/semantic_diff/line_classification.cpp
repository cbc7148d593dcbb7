#include "semantic_diff/line_classification.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

#include "semantic_diff/line_search.hpp"
#include "semantic_diff/step_deadline.hpp"
#include "semantic_diff/task_thread.hpp"
#include "semantic_diff/text_positions.hpp"

namespace quaverlin::semantic_diff {
namespace {

// From this many nodes in both trees together, the two sides' lines are
// classified side by side: below, a second thread costs more than it saves.
constexpr std::size_t kSidesApartFrom = 8 * 1024;
// A side's lines are tested in blocks of this many, on at most this many
// threads: one block alone is not worth a thread.
constexpr std::size_t kLinesPerBlock = 1024;
constexpr std::size_t kMostLineThreads = 4;

// Per node of one tree: matched, matched descendants, and whether anything
// below is an unmatched node without matched descendants.
struct SideNodes {
  const SyntaxTree& tree;
  std::vector<bool> matched, unchanged, has_matched_desc, has_matched_child, fully_unmatched,
      subtree_has_fully_unmatched;

  SideNodes(const SyntaxTree& t, const std::vector<SyntaxNodeId>& partner_of) : tree(t) {
    auto n = t.size();
    matched.assign(n, false);
    has_matched_desc.assign(n, false);
    has_matched_child.assign(n, false);
    fully_unmatched.assign(n, false);
    subtree_has_fully_unmatched.assign(n, false);
    for (std::size_t i = 0; i < n; ++i) matched[i] = i < partner_of.size() && partner_of[i] != kNoNode;
    for (std::size_t i = n; i-- > 1;) {
      auto p = t.nodes[i].parent;
      if (matched[i] || has_matched_desc[i]) has_matched_desc[p] = true;
      if (matched[i]) has_matched_child[p] = true;
    }
    for (std::size_t i = 0; i < n; ++i) fully_unmatched[i] = !matched[i] && !has_matched_desc[i];
    for (std::size_t i = n; i-- > 0;) {
      if (fully_unmatched[i]) subtree_has_fully_unmatched[i] = true;
      if (i > 0 && subtree_has_fully_unmatched[i]) subtree_has_fully_unmatched[t.nodes[i].parent] = true;
    }
  }

  // Deepest node whose range contains [cs, ce); kNoNode when the root does not.
  SyntaxNodeId smallest_containing(std::uint32_t cs, std::uint32_t ce) const {
    auto contains = [&](SyntaxNodeId id) { return tree[id].range.first <= cs && tree[id].range.second >= ce; };
    if (tree.size() == 0 || !contains(0)) return kNoNode;
    SyntaxNodeId cur = 0;
    while (true) {
      const auto& kids = tree[cur].children;
      auto it = std::upper_bound(kids.begin(), kids.end(), cs,
                                 [&](std::uint32_t v, SyntaxNodeId c) { return v < tree[c].range.first; });
      bool moved = false;
      // Zero-width siblings may share a start: look back over them.
      while (it != kids.begin()) {
        --it;
        if (contains(*it)) {
          cur = *it;
          moved = true;
          break;
        }
        if (tree[*it].range.second < cs) break;
      }
      if (!moved) return cur;
    }
  }

  // Whether a node selected by `want` inside `root`'s subtree overlaps [cs, ce).
  template <class Want, class Prune>
  bool subtree_overlap(SyntaxNodeId root, std::uint32_t cs, std::uint32_t ce, Want want, Prune may_hold) const {
    // One stack for every call on a thread: a line's checks make many, and
    // a side's lines are checked on several threads.
    thread_local std::vector<SyntaxNodeId> stack;
    stack.assign(1, root);
    while (!stack.empty()) {
      auto id = stack.back();
      stack.pop_back();
      const auto& r = tree[id].range;
      if (!(std::max(r.first, cs) < std::min(r.second, ce))) continue;
      if (want(id)) return true;
      if (!may_hold(id)) continue;
      for (auto c : tree[id].children) stack.push_back(c);
    }
    return false;
  }

  bool unmatched_range_overlaps(std::uint32_t cs, std::uint32_t ce) const {
    auto s = smallest_containing(cs, ce);
    if (s == kNoNode) {
      // No single node holds the span: test the whole tree.
      if (tree.size() == 0) return false;
      return subtree_overlap(
          0, cs, ce, [&](SyntaxNodeId id) { return fully_unmatched[id]; },
          [&](SyntaxNodeId id) { return subtree_has_fully_unmatched[id]; }) ||
             (fully_unmatched[0] && std::max(tree[0].range.first, cs) < std::min(tree[0].range.second, ce));
    }
    for (auto a = s; a != kNoNode; a = tree[a].parent)
      if (fully_unmatched[a]) return true;
    return subtree_overlap(
        s, cs, ce, [&](SyntaxNodeId id) { return fully_unmatched[id]; },
        [&](SyntaxNodeId id) { return subtree_has_fully_unmatched[id]; });
  }

  bool matched_range_contains(std::uint32_t cs, std::uint32_t ce) const {
    for (auto a = smallest_containing(cs, ce); a != kNoNode; a = tree[a].parent)
      if (matched[a]) return true;
    return false;
  }

  // Some partly matched node (unmatched, with matched descendants) holds the
  // span while none of its matched descendants touches it.
  bool held_by_partly_matched(std::uint32_t cs, std::uint32_t ce) const {
    for (auto a = smallest_containing(cs, ce); a != kNoNode; a = tree[a].parent) {
      if (matched[a] || !has_matched_desc[a]) continue;
      bool touched = false;
      for (auto c : tree[a].children) {
        // A child beside the span holds nothing that touches it.
        const auto& r = tree[c].range;
        if (!(std::max(r.first, cs) < std::min(r.second, ce))) continue;
        touched = subtree_overlap(
            c, cs, ce, [&](SyntaxNodeId id) { return matched[id]; },
            [&](SyntaxNodeId id) { return has_matched_desc[id]; });
        if (touched) break;
      }
      if (!touched) return true;
    }
    return false;
  }
};

// The lines below `count` for which `test` holds, in order. A long text's
// lines are tested on several threads, each taking the next block of them
// not yet taken, under the caller's deadline; `test` only reads.
template <class Test>
std::vector<std::uint32_t> lines_where(std::size_t count, Test test) {
  const std::size_t blocks = (count + kLinesPerBlock - 1) / kLinesPerBlock;
  std::vector<std::vector<std::uint32_t>> found(blocks);
  std::atomic<std::size_t> next{0};
  const auto deadline = current_step_deadline();
  auto work = [&] {
    std::optional<StepDeadlineScope> scope;
    if (deadline) scope.emplace(*deadline);
    for (std::size_t b = next++; b < blocks; b = next++) {
      const auto end = static_cast<std::uint32_t>(std::min(count, (b + 1) * kLinesPerBlock));
      for (auto i = static_cast<std::uint32_t>(b * kLinesPerBlock); i < end; ++i)
        if (test(i)) found[b].push_back(i);
    }
  };
  if (blocks < 2) {
    work();
  } else {
    run_on_threads(std::min(blocks, kMostLineThreads), work);
  }
  std::vector<std::uint32_t> out;
  for (const auto& block : found) out.insert(out.end(), block.begin(), block.end());
  return out;
}

void mark_unchanged_nodes(SideNodes& side, const SyntaxTree& other, const std::vector<SyntaxNodeId>& partner_of) {
  const auto& t = side.tree;
  side.unchanged.assign(t.size(), false);
  for (std::size_t i = t.size(); i-- > 0;) {
    if (!side.matched[i]) continue;
    const auto& node = t.nodes[i];
    if (node.children.empty()) {
      side.unchanged[i] = node.leaf_text == other[partner_of[i]].leaf_text;
    } else {
      side.unchanged[i] = same_tokens(node, other[partner_of[i]]) &&
                          std::all_of(node.children.begin(), node.children.end(),
                                      [&](SyntaxNodeId c) { return side.unchanged[c]; });
    }
  }
}

std::pair<std::uint32_t, std::uint32_t> content_span(const SideLines& s, std::size_t i) {
  std::uint32_t start = i < s.starts.size() ? s.starts[i] : 0;
  std::uint32_t end = (i + 1 < s.starts.size()) ? (s.starts[i + 1] > 0 ? s.starts[i + 1] - 1 : 0)
                                                : start + static_cast<std::uint32_t>(s.lines[i].size());
  std::size_t lead = 0;
  auto rest = trim_leading(s.lines[i], &lead);
  std::size_t trail = rest.size() - trim_text(rest).size();
  std::uint32_t cs = start + static_cast<std::uint32_t>(lead);
  std::uint32_t ce = end >= trail ? end - static_cast<std::uint32_t>(trail) : 0;
  return {cs, ce};
}

// Byte ranges on one side that certainly changed: nodes without any partner
// (outermost only), paired leaves whose text differs, and the differing own
// tokens of paired inner nodes. A line touching one is never context,
// however much of it unchanged nodes cover.
std::vector<ByteRange> changed_ranges(const SideNodes& side, std::string_view text, const SyntaxTree& other,
                                      std::string_view other_text, const std::vector<SyntaxNodeId>& partner_of) {
  const auto& t = side.tree;
  std::vector<ByteRange> out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto& node = t.nodes[i];
    if (side.fully_unmatched[i]) {
      if (i == 0 || !side.fully_unmatched[node.parent]) out.push_back(node.range);
      continue;
    }
    if (!side.matched[i]) {
      // An unpaired node around paired ones (new scaffolding, a list that
      // replaced a single entry): its own keywords and brackets are new.
      out.insert(out.end(), node.tokens.begin(), node.tokens.end());
      continue;
    }
    const auto& partner = other[partner_of[i]];
    // Moved to another parent: the lines it left and joined both changed.
    if (i > 0 && (!side.matched[node.parent] || partner_of[node.parent] != partner.parent)) {
      out.push_back(node.range);
      continue;
    }
    if (node.children.empty()) {
      if (node.leaf_text != partner.leaf_text) out.push_back(node.range);
    } else {
      if (!same_tokens(node, partner)) {
        if (auto span = changed_token_span(node, text, partner, other_text)) out.push_back(*span);
      }
      if (!same_separators(node, partner)) {
        if (auto span = changed_separator_span(node, text, partner, other_text)) out.push_back(*span);
      }
    }
  }
  return out;
}

// Changes on this side that touch a line the other side also has: a node
// added or removed beside a paired sibling on the same line, or tokens
// added or removed at the first or last line of a paired node. The other
// side's line changed too, though nothing there is unpaired. Ranges are on
// the other side.
std::vector<ByteRange> shared_line_ranges(const SideNodes& side, const SideLines& lines, std::string_view text,
                                          const SyntaxTree& other, std::string_view other_text,
                                          const std::vector<SyntaxNodeId>& partner_of) {
  const auto& t = side.tree;
  auto line = [&](std::uint32_t offset) { return line_of_offset(lines.starts, offset); };
  auto last_byte = [](ByteRange r) { return r.second > r.first ? r.second - 1 : r.first; };
  std::vector<ByteRange> out;
  for (SyntaxNodeId i = 1; i < t.size(); ++i) {
    const auto& node = t.nodes[i];
    if (side.fully_unmatched[i] && !side.fully_unmatched[node.parent]) {
      const auto& kids = t.nodes[node.parent].children;
      const auto at = std::find(kids.begin(), kids.end(), i);
      if (at != kids.begin()) {
        const SyntaxNodeId prev = *(at - 1);
        if (partner_of[prev] != kNoNode && line(last_byte(t[prev].range)) == line(node.range.first)) {
          const auto r = other[partner_of[prev]].range;
          out.push_back({last_byte(r), last_byte(r) + 1});
        }
      }
      if (at != kids.end() && at + 1 != kids.end()) {
        const SyntaxNodeId next = *(at + 1);
        if (partner_of[next] != kNoNode && line(t[next].range.first) == line(last_byte(node.range))) {
          const auto r = other[partner_of[next]].range;
          out.push_back({r.first, r.first + 1});
        }
      }
      continue;
    }
    if (!side.matched[i] || node.children.empty()) continue;
    const auto& partner = other[partner_of[i]];
    auto one_sided = [&](auto same, auto span_of) {
      if (same(node, partner) || span_of(partner, other_text, node, text)) return;
      const auto span = span_of(node, text, partner, other_text);
      if (!span) return;
      if (line(span->first) == line(node.range.first)) {
        out.push_back({partner.range.first, partner.range.first + 1});
      } else if (line(last_byte(*span)) == line(last_byte(node.range))) {
        out.push_back({last_byte(partner.range), last_byte(partner.range) + 1});
      }
    };
    one_sided(same_tokens, changed_token_span);
    one_sided(same_separators, changed_separator_span);
  }
  return out;
}

// Whether a token opens its line (only white space before it) and whether
// it closes it.
std::pair<bool, bool> line_ends(std::string_view text, ByteRange r) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::size_t i = r.first;
  while (i > 0 && space(text[i - 1])) --i;
  std::size_t j = r.second;
  while (j < text.size() && space(text[j])) ++j;
  return {i == 0 || text[i - 1] == '\n', j == text.size() || text[j] == '\n'};
}

// Tokens of paired nodes that moved onto a line of their own or off it (a
// one-line body split over lines, or lines joined): the lines holding them
// changed on both sides, though every token is the same.
void relaid_tokens(const SyntaxTree& a, std::string_view a_text, const SyntaxTree& b, std::string_view b_text,
                   const NodeMatching& m, std::vector<ByteRange>& a_out, std::vector<ByteRange>& b_out) {
  for (auto [o, n] : m.pairs) {
    const auto& x = a[o].tokens;
    const auto& y = b[n].tokens;
    if (x.empty() || x.size() != y.size()) continue;
    for (std::size_t k = 0; k < x.size(); ++k) {
      if (line_ends(a_text, x[k]) == line_ends(b_text, y[k])) continue;
      a_out.push_back(x[k]);
      b_out.push_back(y[k]);
    }
  }
}

void mark_changed_lines(SideLines& s, const std::vector<ByteRange>& ranges) {
  for (auto r : ranges) {
    if (r.second <= r.first) continue;
    for (auto i = line_of_offset(s.starts, r.first); i < s.lines.size(); ++i) {
      if (i < s.starts.size() && s.starts[i] >= r.second) break;
      if (!s.unchanged[i] || trim_text(s.lines[i]).empty()) continue;
      auto [cs, ce] = content_span(s, i);
      if (std::max(cs, r.first) < std::min(ce, r.second)) s.unchanged[i] = false;
    }
  }
}

// The line each node starts on. Nodes are in pre-order, so their starts
// ascend (a child starts where its parent does or later, a sibling after
// the one before): one sweep over the line starts serves them all.
std::vector<std::uint32_t> start_lines(const SyntaxTree& tree, const std::vector<std::uint32_t>& starts) {
  std::vector<std::uint32_t> out(tree.size(), 0);
  std::uint32_t line = 0;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto at = tree[static_cast<SyntaxNodeId>(i)].range.first;
    if (line + 1 < starts.size() && starts[line + 1] <= at) {
      while (line + 1 < starts.size() && starts[line + 1] <= at) ++line;
    } else if (starts.empty() || starts[line] > at) {
      line = line_of_offset(starts, at);  // a start out of order: look it up
    }
    out[i] = line;
  }
  return out;
}

SideLines make_side(std::string_view text, const SideParse& parse) {
  SideLines s;
  s.text = text;
  s.parse = parse;
  s.lines = split_lines_keep_last(text);
  s.starts = line_start_offsets(text);
  return s;
}

}  // namespace

SideLayout lay_out_side(std::string_view text, const SideParse& parse, const SyntaxTree& tree) {
  SideLayout out;
  out.lines = make_side(text, parse);
  out.node_lines = start_lines(tree, out.lines.starts);
  return out;
}

AlignedRows classify_matched_nodes(std::string_view old_text, std::string_view new_text, const NodeMatching& m,
                                   const SyntaxTree& old_tree, const SyntaxTree& new_tree, SideLayout old_layout,
                                   SideLayout new_layout, const std::vector<LinePair>& kept_lines) {
  // Each side's nodes and lines are read and marked apart from the other
  // side's (which they only read): large trees have them done side by side.
  const bool apart = old_tree.size() + new_tree.size() >= kSidesApartFrom;
  auto both_sides = [&](auto old_side, auto new_side) {
    if (!apart) {
      old_side();
      new_side();
      return;
    }
    const auto deadline = current_step_deadline();
    run_side_by_side(old_side, [&] {
      std::optional<StepDeadlineScope> scope;
      if (deadline) scope.emplace(*deadline);
      new_side();
    });
  };
  std::optional<SideNodes> on_made, nn_made;
  SideLines& os = old_layout.lines;
  SideLines& ns = new_layout.lines;
  const std::vector<std::uint32_t>& old_lines = old_layout.node_lines;
  const std::vector<std::uint32_t>& new_lines = new_layout.node_lines;
  both_sides(
      [&] {
        on_made.emplace(old_tree, m.old_to_new);
        mark_unchanged_nodes(*on_made, new_tree, m.old_to_new);
      },
      [&] {
        nn_made.emplace(new_tree, m.new_to_old);
        mark_unchanged_nodes(*nn_made, old_tree, m.new_to_old);
      });
  SideNodes& on = *on_made;
  SideNodes& nn = *nn_made;
  std::vector<ByteRange> old_roots, new_roots;
  std::vector<LinePair> anchors;
  for (auto [o, n] : m.pairs) {
    if (on.unchanged[o] && (!old_tree.has_parent(o) || !on.unchanged[old_tree[o].parent]))
      old_roots.push_back(old_tree[o].range);
    if (nn.unchanged[n] && (!new_tree.has_parent(n) || !nn.unchanged[new_tree[n].parent]))
      new_roots.push_back(new_tree[n].range);
    if (on.has_matched_child[o]) continue;
    anchors.emplace_back(old_lines[o], new_lines[n]);
  }

  auto flags = [](const SideLines& s, const std::vector<ByteRange>& roots) {
    auto cov = line_coverage_ratios(0, s.lines.size(), s.lines, s.starts, roots);
    std::vector<bool> out(s.lines.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = cov[i] >= 0.4f;
    return out;
  };
  // Changed lines that matched nodes hold whole, with nothing unmatched
  // in them, are unchanged after all.
  auto correct = [](SideLines& s, const SideNodes& nodes) {
    const auto held = lines_where(s.lines.size(), [&](std::uint32_t i) {
      if (step_deadline_passed() || s.unchanged[i] || trim_text(s.lines[i]).empty()) return false;
      auto [cs, ce] = content_span(s, i);
      if (nodes.held_by_partly_matched(cs, ce)) return false;
      return nodes.matched_range_contains(cs, ce) && !nodes.unmatched_range_overlaps(cs, ce);
    });
    for (auto i : held) s.unchanged[i] = true;
  };
  // The lines are paired by their texts and names (which reads neither
  // side's unchanged flags) while the flags are marked.
  std::optional<LinePairing> pairing;
  auto mark_lines = [&] {
    // Ranges on the old side, then those its lines share with the new one's
    // changes (and the other way round).
    std::vector<ByteRange> old_changes, new_changes, to_old, to_new;
    both_sides(
        [&] {
          os.unchanged = flags(os, old_roots);
          correct(os, on);
          const auto touched = lines_where(os.lines.size(), [&](std::uint32_t i) {
            if (!os.unchanged[i] || trim_text(os.lines[i]).empty()) return false;
            auto [cs, ce] = content_span(os, i);
            return on.unmatched_range_overlaps(cs, ce);
          });
          for (auto i : touched) os.unchanged[i] = false;
          old_changes = changed_ranges(on, old_text, new_tree, new_text, m.old_to_new);
          to_new = shared_line_ranges(on, os, old_text, new_tree, new_text, m.old_to_new);
        },
        [&] {
          ns.unchanged = flags(ns, new_roots);
          correct(ns, nn);
          new_changes = changed_ranges(nn, new_text, old_tree, old_text, m.new_to_old);
          to_old = shared_line_ranges(nn, ns, new_text, old_tree, old_text, m.new_to_old);
        });
    old_changes.insert(old_changes.end(), to_old.begin(), to_old.end());
    relaid_tokens(old_tree, old_text, new_tree, new_text, m, old_changes, new_changes);
    new_changes.insert(new_changes.end(), to_new.begin(), to_new.end());
    mark_changed_lines(os, old_changes);
    mark_changed_lines(ns, new_changes);
  };
  auto pair_lines = [&] {
    pairing.emplace(os, ns, anchors, kept_lines);
    pairing->pair_by_text_and_name();
  };
  // The rows' room is made meanwhile too, on a third thread: its pages'
  // first touch would otherwise hold up the walk into rows.
  std::vector<AlignedLinePair> room;
  if (apart) {
    const auto deadline = current_step_deadline();
    run_side_by_side(mark_lines, [&] {
      std::optional<StepDeadlineScope> scope;
      if (deadline) scope.emplace(*deadline);
      run_side_by_side(pair_lines, [&] { room = room_for_rows(os.lines.size(), ns.lines.size()); });
    });
  } else {
    mark_lines();
    pair_lines();
  }
  return pairing->align(std::move(room));
}

}  // namespace quaverlin::semantic_diff
