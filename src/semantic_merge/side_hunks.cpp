/*
 * Diffs each side of a merge against the base and answers two questions from the hunks: where a
 * merged text departs from the base, and whether the sides' edits are distant and unlike enough to
 * go without a parse. diff_side gathers the hunks that the rest works on, with base lines counted
 * from 1; line_hunks and merged_hunks hand them out counted from 0. A failed diff clears ok, and
 * the exported functions that read a SideDiff test it first and answer with nothing or false.
 */
#include "semantic_merge/side_hunks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <git2.h>

#include "environment/git_library.hpp"
#include "semantic_diff/text_positions.hpp"

namespace quaverlin::semantic_merge {

namespace {

using Hunk = SideHunk;


// Bytes from 0x80 up count as word bytes, so a multi-byte UTF-8 character never splits a word. The
// parameter is unsigned because a plain char may be negative there.
bool word_byte(unsigned char c) {
  return c == '_' || c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Visits maximal runs of word bytes as views into `text`: "a.b_1 = 2" gives "a", "b_1" and "2".
template <class Visit>
void for_each_word(std::string_view text, Visit&& visit) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!word_byte(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && word_byte(static_cast<unsigned char>(text[j]))) ++j;
    visit(text.substr(i, j - i));
    i = j;
  }
}

// Brackets and quotes, and for layout languages the indentation widths of
// the lines: what a hunk must keep to leave scopes and strings as they were.
std::string shape_of(std::string_view lines, bool layout) {
  std::array<int, 9> counts{};
  constexpr std::string_view kMarks = "()[]{}\"'`";
  std::vector<std::size_t> indents;
  bool line_start = true;
  std::size_t indent = 0;
  for (char c : lines) {
    if (auto at = kMarks.find(c); at != std::string_view::npos) ++counts[at];
    if (c == '\n') {
      line_start = true;
      indent = 0;
      continue;
    }
    if (line_start) {
      if (c == ' ' || c == '\t') {
        ++indent;
        continue;
      }
      // Blank lines, with or without a carriage return, leave no indent, so adding or dropping one
      // keeps the shape.
      if (c != '\r') indents.push_back(indent);
      line_start = false;
    }
  }
  // For "  f(x)\n" in a layout language the result is "1,1,0,0,0,0,0,0,0,2;". The widths are
  // sorted, so reordering lines does not change it.
  std::string shape;
  for (int n : counts) shape += std::to_string(n) + ",";
  if (layout) {
    std::sort(indents.begin(), indents.end());
    for (auto n : indents) shape += std::to_string(n) + ";";
  }
  return shape;
}

// The views point into the strings of the SideDiff's hunks, which must outlive this.
struct SideWords {
  std::unordered_set<std::string_view> added_lines;  // every word on an added line
  std::unordered_set<std::string_view> net_added;    // words added more often than removed
};

// The balance runs over all hunks of the side, so a word moved from one hunk to another nets zero.
// If one hunk turns "foo bar" into "bar" and another adds "foo baz", only "baz" is net added,
// while all three words are in added_lines.
SideWords words_of(const SideDiff& d) {
  SideWords out;
  std::unordered_map<std::string_view, long> balance;
  for (const auto& h : d.hunks) {
    for_each_word(h.added, [&](std::string_view w) {
      out.added_lines.insert(w);
      ++balance[w];
    });
    for_each_word(h.removed, [&](std::string_view w) { --balance[w]; });
  }
  for (const auto& [w, n] : balance) {
    if (n > 0) out.net_added.insert(w);
  }
  return out;
}

bool meets(const std::unordered_set<std::string_view>& a, const std::unordered_set<std::string_view>& b) {
  const auto& small = a.size() < b.size() ? a : b;
  const auto& large = a.size() < b.size() ? b : a;
  return std::any_of(small.begin(), small.end(), [&](std::string_view w) { return large.contains(w); });
}

}  // namespace

SideDiff diff_side(std::string_view base, std::string_view side) {
  environment::ensure_git_library();
  SideDiff out;
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  // With context, a hunk's range would take in unchanged lines, and the line arithmetic below
  // relies on ranges of changed lines only.
  options.context_lines = 0;
  // Without this flag, content that looks binary would bring no hunks and pass for unchanged.
  options.flags = GIT_DIFF_FORCE_TEXT;
  auto hunk_cb = [](const git_diff_delta*, const git_diff_hunk* h, void* payload) -> int {
    auto* d = static_cast<SideDiff*>(payload);
    Hunk hunk;
    // A pure insertion sits after old_start.
    hunk.start = h->old_lines == 0 ? static_cast<std::size_t>(h->old_start) + 1 : static_cast<std::size_t>(h->old_start);
    hunk.end = hunk.start + static_cast<std::size_t>(h->old_lines);
    hunk.side_start = static_cast<std::size_t>(h->new_start) - (h->new_lines == 0 ? 0 : 1);
    hunk.side_end = hunk.side_start + static_cast<std::size_t>(h->new_lines);
    d->hunks.push_back(std::move(hunk));
    return 0;
  };
  auto line_cb = [](const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) -> int {
    auto* d = static_cast<SideDiff*>(payload);
    if (d->hunks.empty()) return 0;
    // Lines arrive after the hunk they belong to, so the last hunk is the right one.
    auto& h = d->hunks.back();
    if (line->origin == GIT_DIFF_LINE_ADDITION) h.added.append(line->content, line->content_len);
    if (line->origin == GIT_DIFF_LINE_DELETION) h.removed.append(line->content, line->content_len);
    if (line->origin == GIT_DIFF_LINE_ADD_EOFNL || line->origin == GIT_DIFF_LINE_DEL_EOFNL) d->ok = false;
    return 0;
  };
  if (git_diff_buffers(base.data(), base.size(), nullptr, side.data(), side.size(), nullptr, &options, nullptr,
                       nullptr, hunk_cb, line_cb, &out) != 0) {
    out.ok = false;
  }
  return out;
}

SideDiffs diff_sides(std::string_view base, std::string_view ours, std::string_view theirs) {
  return {diff_side(base, ours), diff_side(base, theirs)};
}

std::optional<std::vector<LineHunk>> line_hunks(std::string_view base, std::string_view side) {
  const auto d = diff_side(base, side);
  if (!d.ok) return std::nullopt;
  std::vector<LineHunk> out;
  out.reserve(d.hunks.size());
  for (const auto& h : d.hunks) out.push_back({h.start - 1, h.end - 1, h.side_start, h.side_end});
  return out;
}

std::optional<std::vector<LineHunk>> merged_hunks(const SideDiffs& sides, std::string_view base, std::string_view merged) {
  if (!sides.ours.ok || !sides.theirs.ok) return std::nullopt;
  std::vector<const Hunk*> all;
  for (const auto* side : {&sides.ours, &sides.theirs}) {
    for (const auto& h : side->hunks) all.push_back(&h);
  }
  // An insertion sorts before a replacement starting at the same line, since its end is smaller.
  // Full ties keep ours ahead of theirs.
  std::stable_sort(all.begin(), all.end(), [](const Hunk* a, const Hunk* b) {
    return a->start != b->start ? a->start < b->start : a->end < b->end;
  });
  // The same edit on both sides goes in once.
  all.erase(std::unique(all.begin(), all.end(),
                        [](const Hunk* a, const Hunk* b) {
                          // Equal base ranges mean equal removed lines, so comparing the added
                          // text is enough.
                          return a->start == b->start && a->end == b->end && a->added == b->added;
                        }),
            all.end());
  const auto starts = semantic_diff::line_start_offsets(base);
  const auto at = [&](std::size_t line) { return line < starts.size() ? std::size_t{starts[line]} : base.size(); };
  std::vector<LineHunk> out;
  std::size_t base_line = 0, merged_line = 0, merged_at = 0;
  // The merged text must be the base with each hunk's lines put in: where
  // it is not (hunks that meet, an order the merge chose), nothing is told.
  const auto take = [&](std::string_view piece) {
    // merged_at moves only over matched bytes, so it never passes the end, where substr would
    // throw.
    if (merged.substr(merged_at, piece.size()) != piece) return false;
    merged_at += piece.size();
    merged_line += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
    return true;
  };
  for (const Hunk* h : all) {
    const std::size_t start = h->start - 1, end = h->end - 1;
    if (start < base_line) return std::nullopt;
    if (!take(base.substr(at(base_line), at(start) - at(base_line)))) return std::nullopt;
    const std::size_t side_start = merged_line;
    if (!take(h->added)) return std::nullopt;
    out.push_back({start, end, side_start, merged_line});
    base_line = end;
  }
  // The rest of the base must match too, and nothing may be left over in `merged`.
  if (!take(base.substr(at(base_line))) || merged_at != merged.size()) return std::nullopt;
  return out;
}

bool sides_apart(std::string_view base, std::string_view ours, std::string_view theirs, bool layout_language) {
  return sides_apart(diff_sides(base, ours, theirs), layout_language);
}

bool sides_apart(const SideDiffs& sides, bool layout_language) {
  constexpr std::size_t kGap = 3;
  const auto& o = sides.ours;
  const auto& t = sides.theirs;
  if (!o.ok || !t.ok) return false;
  for (const auto* side : {&o, &t}) {
    for (const auto& h : side->hunks) {
      if (shape_of(h.removed, layout_language) != shape_of(h.added, layout_language)) return false;
    }
  }
  // Both lists are in base order: one pass finds the closest pairs.
  std::size_t j = 0;
  for (const auto& a : o.hunks) {
    while (j < t.hunks.size() && t.hunks[j].end + kGap <= a.start) ++j;
    if (j < t.hunks.size() && t.hunks[j].start < a.end + kGap) return false;
  }
  // Both directions are needed: a word new on one side may sit on a line the other merely edited,
  // where it is not net added. A word that both sides only carry along on edited lines does not
  // count.
  const auto ow = words_of(o), tw = words_of(t);
  return !meets(ow.net_added, tw.added_lines) && !meets(tw.net_added, ow.added_lines);
}

}  // namespace quaverlin::semantic_merge
