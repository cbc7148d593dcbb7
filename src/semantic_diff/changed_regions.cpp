/*
 * Divides an old and a new text into alternating unchanged and changed stretches of lines, split
 * only where no top-level syntax node runs across on either side. Root children become crossed
 * line boundaries, the kept line pairs offer places to cut, and the finished stretches then mark
 * for each root child whether it starts in changed lines. Once the regions exist, two further
 * steps rely on them: one compares the root children of two parses inside the unchanged stretches,
 * the other carries per-line scopes from old to new. No state is held between calls, and line
 * pairs and children have to come in ascending order.
 */
#include "semantic_diff/changed_regions.hpp"

#include <algorithm>

#include "semantic_diff/syntax_tree.hpp"

namespace quaverlin::semantic_diff {
namespace {

// Per line boundary b (before line b, 0 to line_count): whether a child of
// the root runs across it. A child covers the rows it starts and ends on,
// the last one too when it ends at that row's start, so a boundary is free
// only where nothing of either neighbour reaches.
struct RootChildren {
  std::vector<bool> crossed;
  std::vector<std::uint32_t> start_rows;  // per child
};

// Each child adds one at the first boundary inside it and takes it off after the last, so a single
// running sum finds the crossed boundaries however much the children overlap.
RootChildren root_children(const std::vector<ChildRows>& children, std::uint32_t line_count) {
  RootChildren out;
  std::vector<int> delta(static_cast<std::size_t>(line_count) + 2, 0);
  for (const auto& child : children) {
    const std::uint32_t first = std::min(child.first, line_count);
    const std::uint32_t last = std::min(child.last, line_count);
    out.start_rows.push_back(child.first);
    if (last > first) {
      // A child on rows 2 to 4 gives +1 at 3 and -1 at 5: boundaries 3 and 4 are crossed, 2 and 5
      // stay free. A child on a single row crosses nothing.
      ++delta[first + 1];
      --delta[last + 1];
    }
  }
  out.crossed.assign(static_cast<std::size_t>(line_count) + 1, false);
  int depth = 0;
  for (std::size_t b = 0; b <= line_count; ++b) {
    depth += delta[b];
    out.crossed[b] = depth > 0;
  }
  return out;
}

// Per child: whether its start row lies in a changed stretch of its side.
std::vector<bool> keep_flags(const std::vector<std::uint32_t>& start_rows, const std::vector<LineStretch>& stretches,
                             bool old_side) {
  std::vector<bool> keep(start_rows.size(), false);
  // Moves forward only, so the start rows must ascend. Stretches that are empty on this side are
  // passed over, and a row beyond the last stretch counts as in it.
  std::size_t s = 0;
  for (std::size_t c = 0; c < start_rows.size(); ++c) {
    const auto row = start_rows[c];
    auto end_of = [&](const LineStretch& t) { return old_side ? t.old_end : t.new_end; };
    while (s + 1 < stretches.size() && end_of(stretches[s]) <= row) ++s;
    keep[c] = stretches[s].changed;
  }
  return keep;
}

}  // namespace

std::vector<LinePair> with_last_empty_line(std::vector<LinePair> kept, std::uint32_t old_line_count,
                                           std::uint32_t new_line_count, bool old_ends_with_line_feed,
                                           bool new_ends_with_line_feed) {
  // Texts of 4 and 6 lines that both end in a line feed gain the pair (3, 5), unless a kept pair
  // already uses either last line; the pairs thus stay strictly ascending.
  if (old_line_count > 0 && new_line_count > 0 && old_ends_with_line_feed && new_ends_with_line_feed &&
      (kept.empty() || (kept.back().first < old_line_count - 1 && kept.back().second < new_line_count - 1)))
    kept.emplace_back(old_line_count - 1, new_line_count - 1);
  return kept;
}

std::optional<std::vector<LineStretch>> stretches_between_cuts(
    const std::vector<LinePair>& kept, std::uint32_t old_line_count, std::uint32_t new_line_count,
    const std::function<bool(std::uint32_t, std::uint32_t)>& cut) {
  std::vector<LineStretch> out;
  // From the last cut: the kept pairs since, and whether they follow it one
  // for one (old_begin + k paired with new_begin + k).
  LineStretch open{};
  std::uint32_t in_step = 0;
  bool all_kept = true;
  auto close = [&](std::uint32_t o, std::uint32_t n) {
    open.old_end = o;
    open.new_end = n;
    if (open.old_begin == o && open.new_begin == n) return;
    const std::uint32_t lines = o - open.old_begin;
    // Unchanged needs equal lengths and every line paired in step: 3 lines on both sides with only
    // 2 pairs count as changed.
    open.changed = !(all_kept && lines == n - open.new_begin && in_step == lines);
    // Neighbouring stretches of one kind are one stretch.
    if (!out.empty() && out.back().changed == open.changed) {
      out.back().old_end = o;
      out.back().new_end = n;
    } else {
      out.push_back(open);
    }
    open = LineStretch{o, o, n, n, false};
    in_step = 0;
    all_kept = true;
  };
  for (const auto& [o, n] : kept) {
    // Also keeps the cut test within the boundaries it has entries for.
    if (o >= old_line_count || n >= new_line_count) return std::nullopt;
    // Closing comes before counting, so this pair is the first line of the new stretch.
    if (cut(o, n)) close(o, n);
    if (o == open.old_begin + in_step && n == open.new_begin + in_step) {
      ++in_step;
    } else {
      all_kept = false;
    }
  }
  // The end of both texts closes the last stretch without asking `cut`, so the stretches cover all
  // lines of both sides.
  close(old_line_count, new_line_count);
  return out;
}

// Rows and bytes are taken as each piece reports them, with no offset added, and the pieces'
// children follow one another in the order given.
std::vector<ChildRows> root_child_rows(std::span<const TSTree* const> pieces) {
  std::vector<ChildRows> out;
  for (const TSTree* parse : pieces) {
    for_each_root_child(parse, [&](TSNode child) {
      out.push_back({ts_node_start_point(child).row, ts_node_end_point(child).row, ts_node_start_byte(child)});
    });
  }
  return out;
}

std::vector<ChildRows> root_child_rows(const TSTree* parse) {
  const TSTree* const one[] = {parse};
  return root_child_rows(one);
}

std::optional<ChangedRegions> find_changed_regions(const TSTree* old_parse, const TSTree* new_parse,
                                                   const std::vector<LinePair>& kept_lines,
                                                   std::string_view old_text, std::string_view new_text) {
  return find_changed_regions(root_child_rows(old_parse), root_child_rows(new_parse), kept_lines, old_text, new_text);
}

std::optional<ChangedRegions> find_changed_regions(const std::vector<ChildRows>& old_children,
                                                   const std::vector<ChildRows>& new_children,
                                                   const std::vector<LinePair>& kept_lines,
                                                   std::string_view old_text, std::string_view new_text) {
  // Line counts are line feeds plus one.
  auto lines = [](std::string_view text) {
    return static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  };
  const std::uint32_t old_line_count = lines(old_text), new_line_count = lines(new_text);
  const RootChildren old_rows = root_children(old_children, old_line_count);
  const RootChildren new_rows = root_children(new_children, new_line_count);
  auto free_cut = [&](std::uint32_t o, std::uint32_t n) { return !old_rows.crossed[o] && !new_rows.crossed[n]; };
  auto stretches = stretches_between_cuts(
      with_last_empty_line(kept_lines, old_line_count, new_line_count, old_text.ends_with('\n'), new_text.ends_with('\n')),
      old_line_count, new_line_count, free_cut);
  if (!stretches) return std::nullopt;
  ChangedRegions regions;
  regions.stretches = std::move(*stretches);
  const bool some_unchanged =
      std::ranges::any_of(regions.stretches, [](const LineStretch& t) { return !t.changed; });
  // This also turns away an empty list, which keep_flags could not index.
  if (!some_unchanged) return std::nullopt;
  regions.old_keep = keep_flags(old_rows.start_rows, regions.stretches, true);
  regions.new_keep = keep_flags(new_rows.start_rows, regions.stretches, false);
  return regions;
}

// Compares root children only, not what lies below them. Rows are measured from the stretch's
// start: with old_begin 10 and new_begin 12, a child at old row 11 must meet one at new row 13
// with the same symbol, columns and height.
bool same_unchanged_children(const TSTree* old_parse, const TSTree* new_parse, const ChangedRegions& regions) {
  struct Child {
    TSSymbol symbol;
    TSPoint start, end;
  };
  auto children = [](const TSTree* parse) {
    std::vector<Child> out;
    for_each_root_child(parse, [&](TSNode n) {
      out.push_back({ts_node_symbol(n), ts_node_start_point(n), ts_node_end_point(n)});
    });
    return out;
  };
  const auto a = children(old_parse), b = children(new_parse);
  std::size_t i = 0, j = 0;
  for (const auto& t : regions.stretches) {
    while (i < a.size() && a[i].start.row < t.old_begin) ++i;
    while (j < b.size() && b[j].start.row < t.new_begin) ++j;
    if (t.changed) continue;
    for (; i < a.size() && a[i].start.row < t.old_end; ++i, ++j) {
      if (j >= b.size() || b[j].start.row >= t.new_end) return false;
      const Child &x = a[i], &y = b[j];
      if (x.symbol != y.symbol || x.start.column != y.start.column || x.end.column != y.end.column ||
          x.start.row - t.old_begin != y.start.row - t.new_begin || x.end.row - x.start.row != y.end.row - y.start.row)
        return false;
    }
    // A new child left over here has no old counterpart.
    if (j < b.size() && b[j].start.row < t.new_end) return false;
  }
  return true;
}

void copy_unchanged_scopes(const ChangedRegions& regions, const std::vector<std::optional<std::string>>& old_scopes,
                           std::vector<std::optional<std::string>>& new_scopes) {
  for (const auto& t : regions.stretches) {
    if (t.changed) continue;
    for (std::uint32_t k = 0; k < t.old_end - t.old_begin; ++k) {
      // An unchanged stretch is equally long on both sides, so one offset serves both; lines
      // beyond either list are skipped.
      if (t.old_begin + k < old_scopes.size() && t.new_begin + k < new_scopes.size())
        new_scopes[t.new_begin + k] = old_scopes[t.old_begin + k];
    }
  }
}

}  // namespace quaverlin::semantic_diff
