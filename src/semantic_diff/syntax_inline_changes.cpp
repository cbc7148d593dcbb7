/*
 * Rebuilds the inline marks of aligned rows from a matching of two syntax trees. The entry first
 * replaces the marks of modified rows with those of the leaves on their lines, which may turn a
 * row into context. Beside that or after it, depending on tree size, it gathers changed tokens
 * that no leaf shows, then appends them by byte position to the rows holding them, which may turn
 * context into modified. A last pass appends the words of paired class attributes. Appending has
 * to come second because the first step overwrites a row's list.
 */
#include "semantic_diff/syntax_inline_changes.hpp"

#include <algorithm>
#include <utility>

#include "semantic_diff/step_deadline.hpp"
#include "semantic_diff/task_thread.hpp"
#include "semantic_diff/text_positions.hpp"
#include "semantic_diff/token_diff.hpp"
#include "semantic_diff/tree_queries.hpp"

namespace quaverlin::semantic_diff {
namespace {

using Leaf = TreeLeaf;

struct Side {
  std::string_view text;
  const SideParse& parse;
  const SyntaxTree& tree;
  std::vector<Leaf> leaves;  // in pre-order, so also by start
};

std::string_view slice(std::string_view text, ByteRange r) { return text.substr(r.first, r.second - r.first); }

// White space is skipped wherever it stands, not just collapsed, so "a + b" equals "a+b" and even
// "int x" equals "intx". Once either text runs out, they match only if the other has nothing left
// too.
bool same_but_spacing(std::string_view a, std::string_view b) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0, j = 0;
  while (true) {
    while (i < a.size() && space(a[i])) ++i;
    while (j < b.size() && space(b[j])) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (a[i++] != b[j++]) return false;
  }
}



// Changes of one side of a modified row from the leaves touching its line.
void side_changes(const Side& self, const Side& other, const std::vector<SyntaxNodeId>& partner_of, bool old_side,
                  std::uint32_t ls, std::uint32_t le, std::vector<InlineChange>& out) {
  // Leaves are sorted by start: skip those ending before the line.
  auto it = std::lower_bound(self.leaves.begin(), self.leaves.end(), ls,
                             [](const Leaf& l, std::uint32_t v) { return l.start < v; });
  while (it != self.leaves.begin() && (it - 1)->end > ls) --it;
  // The search above has stepped back to leaves that reach into the line from before it: for a
  // line at bytes 40 to 60, a leaf at 30 to 45 is still visited.
  for (auto l = it; l != self.leaves.end() && l->start < le; ++l) {
    if (!(l->start < le && ls < l->end)) continue;
    ByteRange mine{l->start, l->end};
    auto partner = l->id < partner_of.size() ? partner_of[l->id] : kNoNode;
    std::vector<ByteRange> taken;
    if (partner != kNoNode) {
      ByteRange theirs = other.tree[partner].range;
      if (slice(self.text, mine) == slice(other.text, theirs)) continue;
      if (is_class_attribute_range(self.parse, self.text, mine) &&
          is_class_attribute_range(other.parse, other.text, theirs)) {
        // class_token_changes takes the old text first and returns the old and new words as a
        // pair, so the arguments swap places for the new side and each side keeps its own half.
        auto words = old_side ? class_token_changes(slice(self.text, mine), mine.first, slice(other.text, theirs),
                                                    theirs.first)
                                    .first
                              : class_token_changes(slice(other.text, theirs), theirs.first, slice(self.text, mine),
                                                    mine.first)
                                    .second;
        taken = std::move(words);
      } else {
        taken.push_back(mine);
      }
    } else {
      taken.push_back(mine);
    }
    // A leaf may run over several lines; its range is cut to this one, so each row marks only its
    // own part.
    for (auto r : taken) {
      CharSpan span{};
      if (clip_to_line(self.text, ls, le, r.first, r.second, span))
        out.push_back({span.start, span.end, old_side ? "old" : "new"});
    }
  }
}

// Joins spans of one side that overlap or touch: old 3-5 and 5-8 become 3-8, while 3-5 and 6-8
// stay apart. After sorting by side and start, comparing with the last span kept is enough.
std::vector<InlineChange> merge_changes(std::vector<InlineChange> changes) {
  std::stable_sort(changes.begin(), changes.end(), [](const InlineChange& a, const InlineChange& b) {
    if (a.side != b.side) return a.side < b.side;
    return a.start < b.start;
  });
  std::vector<InlineChange> out;
  for (auto& c : changes) {
    if (!out.empty() && out.back().side == c.side && c.start <= out.back().end) {
      out.back().end = std::max(out.back().end, c.end);
      continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

struct LineEntry {
  std::uint32_t start, end;
  std::size_t row;
};

// Sorted by start for the binary search in add_word_changes; each entry keeps its row index, since
// sorting may change the order.
std::vector<LineEntry> line_list(const std::vector<AlignedLinePair>& rows, bool old_side) {
  std::vector<LineEntry> out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& line = old_side ? rows[r].old_line : rows[r].new_line;
    if (!line) continue;
    out.push_back({line->byte_offset, line->byte_offset + static_cast<std::uint32_t>(line->content.size()), r});
  }
  std::stable_sort(out.begin(), out.end(), [](const LineEntry& a, const LineEntry& b) { return a.start < b.start; });
  return out;
}

void add_word_changes(std::vector<AlignedLinePair>& rows, const std::vector<LineEntry>& lines, std::string_view text,
                      const std::vector<ByteRange>& words, const char* side) {
  for (auto w : words) {
    // Finds the first line starting after the word and steps back one: with starts 0, 10 and 25, a
    // word at 12 finds 25 and so belongs to the line at 10.
    auto it = std::upper_bound(lines.begin(), lines.end(), w.first,
                               [](std::uint32_t v, const LineEntry& l) { return v < l.start; });
    if (it == lines.begin()) continue;
    const auto& line = *(it - 1);
    // A range that starts at or past the line's end, or runs on into the next line, is dropped
    // rather than clipped.
    if (!(w.first < line.end && w.second <= line.end)) continue;
    InlineChange c{char_count(text, line.start, w.first), char_count(text, line.start, w.second), side};
    auto& row = rows[line.row];
    // The row may already carry this span from row_changes; only an exact repeat is caught, and
    // overlapping spans are not joined here.
    if (std::find(row.inline_changes.begin(), row.inline_changes.end(), c) == row.inline_changes.end())
      row.inline_changes.push_back(c);
    // Only context is raised to modified; added and deleted rows take the mark but keep their
    // kind.
    if (row.kind == "context") row.kind = "modified";
  }
}

// From this many nodes in both trees together, the lines and tokens are
// found beside the rows: below, a second thread costs more than it saves.
constexpr std::size_t kTokensBesideRowsFrom = 8 * 1024;

}  // namespace

// Ids run in pre-order, so the list comes out ordered by start without a sort, as the binary
// search in side_changes requires.
std::vector<TreeLeaf> tree_leaves(const SyntaxTree& tree) {
  std::vector<TreeLeaf> out;
  for (SyntaxNodeId id = 0; id < tree.size(); ++id)
    if (tree.is_leaf(id)) out.push_back({id, tree[id].range.first, tree[id].range.second});
  return out;
}

// The leaf lists must come from tree_leaves on these same trees: their ids index both the trees
// and the matching.
void rework_inline_changes(std::vector<AlignedLinePair>& rows, std::string_view old_text, std::string_view new_text,
                           const SideParse& old_parse, const SideParse& new_parse, const SyntaxTree& old_tree,
                           const SyntaxTree& new_tree, const NodeMatching& m, std::vector<TreeLeaf> old_leaves,
                           std::vector<TreeLeaf> new_leaves) {
  Side os{old_text, old_parse, old_tree, std::move(old_leaves)};
  Side ns{new_text, new_parse, new_tree, std::move(new_leaves)};
  // The rows' own changes read the parses; the lines' places and the
  // changed tokens of the trees do not change with them (only kinds and
  // inline changes do) and are found beside them on large trees.
  bool late = false;
  auto row_changes = [&] {
    for (auto& row : rows) {
      if (step_deadline_passed()) {
        late = true;
        return;
      }
      if (row.kind != "modified" || !row.old_line || !row.new_line) continue;
      if (row.old_line->content == row.new_line->content) {
        row.kind = "context";
        row.inline_changes.clear();
        continue;
      }
      // Indentation alone: the row stays modified, with no token marked.
      if (trim_text(row.old_line->content) == trim_text(row.new_line->content)) {
        row.inline_changes.clear();
        continue;
      }
      std::vector<InlineChange> changes;
      auto ols = row.old_line->byte_offset, nls = row.new_line->byte_offset;
      side_changes(os, ns, m.old_to_new, true, ols, ols + static_cast<std::uint32_t>(row.old_line->content.size()),
                   changes);
      side_changes(ns, os, m.new_to_old, false, nls, nls + static_cast<std::uint32_t>(row.new_line->content.size()),
                   changes);
      row.inline_changes = merge_changes(std::move(changes));
      // No leaf tells, yet the line reads differently beyond white space (a
      // keyword of new code, a line split or joined): it is not context.
      if (row.inline_changes.empty() && !same_but_spacing(row.old_line->content, row.new_line->content))
        row.inline_changes = inline_token_changes(row.old_line->content, row.new_line->content);
      if (row.inline_changes.empty() && row.old_line->content == row.new_line->content) row.kind = "context";
    }
  };
  std::vector<LineEntry> old_lines, new_lines;
  std::vector<ByteRange> old_tokens, new_tokens;
  auto lines_and_tokens = [&] {
    old_lines = line_list(rows, true);
    new_lines = line_list(rows, false);
    // Unpaired nodes around paired ones (new scaffolding): their own
    // keywords and brackets. Wholly new or removed nodes are whole rows.
    auto unpaired_tokens = [](const SyntaxTree& t, const std::vector<SyntaxNodeId>& partner_of,
                              std::vector<ByteRange>& out) {
      std::vector<bool> holds_paired(t.size(), false);
      // Children have higher ids than their parents, so going down from the last id settles each
      // node before its parent is reached. If only node 7 is paired, its parent 4 is marked, then
      // 4's parent 1, then the root. The loop stops at id 1 because the root has no parent to
      // mark.
      for (auto id = static_cast<SyntaxNodeId>(t.size()); id-- > 1;) {
        if (partner_of[id] != kNoNode || holds_paired[id]) holds_paired[t[id].parent] = true;
      }
      for (SyntaxNodeId id = 0; id < t.size(); ++id) {
        if (partner_of[id] == kNoNode && holds_paired[id])
          out.insert(out.end(), t[id].tokens.begin(), t[id].tokens.end());
      }
    };
    unpaired_tokens(old_tree, m.old_to_new, old_tokens);
    unpaired_tokens(new_tree, m.new_to_old, new_tokens);
    // Operators and keywords that changed inside a paired node: no leaf
    // shows them, so they are marked on their own.
    for (auto [o, n] : m.pairs) {
      if (old_tree[o].leaf_text || new_tree[n].leaf_text) continue;
      if (!same_tokens(old_tree[o], new_tree[n])) {
        if (auto r = changed_token_span(old_tree[o], old_text, new_tree[n], new_text)) old_tokens.push_back(*r);
        if (auto r = changed_token_span(new_tree[n], new_text, old_tree[o], old_text)) new_tokens.push_back(*r);
      }
      if (!same_separators(old_tree[o], new_tree[n])) {
        if (auto r = changed_separator_span(old_tree[o], old_text, new_tree[n], new_text)) old_tokens.push_back(*r);
        if (auto r = changed_separator_span(new_tree[n], new_text, old_tree[o], old_text)) new_tokens.push_back(*r);
      }
    }
  };
  if (old_tree.size() + new_tree.size() >= kTokensBesideRowsFrom) {
    run_side_by_side(row_changes, lines_and_tokens);
  } else {
    row_changes();
    lines_and_tokens();
  }
  // The rows are only partly reworked here and nothing in the return says so; the caller has to
  // check the deadline itself.
  if (late) return;
  add_word_changes(rows, old_lines, old_text, old_tokens, "old");
  add_word_changes(rows, new_lines, new_text, new_tokens, "new");
  // Goes by leaf rather than by row: side_changes looked only at modified rows with both lines,
  // while a paired class attribute may lie on other rows. Words already marked with the same span
  // are found again and dropped by the duplicate check in add_word_changes.
  for (const auto& leaf : os.leaves) {
    if (step_deadline_passed()) return;
    auto partner = m.new_of(leaf.id);
    if (partner == kNoNode) continue;
    ByteRange mine{leaf.start, leaf.end}, theirs = new_tree[partner].range;
    // Equal texts first: it is the cheap test and rules out most leaves.
    if (slice(old_text, mine) == slice(new_text, theirs)) continue;
    if (!is_class_attribute_range(old_parse, old_text, mine) || !is_class_attribute_range(new_parse, new_text, theirs))
      continue;
    auto [old_words, new_words] =
        class_token_changes(slice(old_text, mine), mine.first, slice(new_text, theirs), theirs.first);
    if (old_words.empty() && new_words.empty()) continue;
    add_word_changes(rows, old_lines, old_text, old_words, "old");
    add_word_changes(rows, new_lines, new_text, new_words, "new");
  }
}

}  // namespace quaverlin::semantic_diff
