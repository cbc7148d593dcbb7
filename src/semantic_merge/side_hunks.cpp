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

namespace quaverlin::semantic_merge {

namespace {

struct Hunk {
  std::size_t start = 0;  // in base lines, 1-based as the diff reports them
  std::size_t end = 0;    // one past the last base line removed
  std::size_t side_start = 0, side_end = 0;  // the lines added, 0-based, half-open
  std::string removed, added;
};

struct SideDiff {
  std::vector<Hunk> hunks;
  bool ok = true;
};

SideDiff diff_side(std::string_view base, std::string_view side) {
  environment::ensure_git_library();
  SideDiff out;
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.context_lines = 0;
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

bool word_byte(unsigned char c) {
  return c == '_' || c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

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
      if (c != '\r') indents.push_back(indent);
      line_start = false;
    }
  }
  std::string shape;
  for (int n : counts) shape += std::to_string(n) + ",";
  if (layout) {
    std::sort(indents.begin(), indents.end());
    for (auto n : indents) shape += std::to_string(n) + ";";
  }
  return shape;
}

struct SideWords {
  std::unordered_set<std::string_view> added_lines;  // every word on an added line
  std::unordered_set<std::string_view> net_added;    // words added more often than removed
};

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

std::optional<std::vector<LineHunk>> line_hunks(std::string_view base, std::string_view side) {
  const auto d = diff_side(base, side);
  if (!d.ok) return std::nullopt;
  std::vector<LineHunk> out;
  out.reserve(d.hunks.size());
  for (const auto& h : d.hunks) out.push_back({h.start - 1, h.end - 1, h.side_start, h.side_end});
  return out;
}

bool sides_apart(std::string_view base, std::string_view ours, std::string_view theirs, bool layout_language) {
  constexpr std::size_t kGap = 3;
  const auto o = diff_side(base, ours);
  const auto t = diff_side(base, theirs);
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
  const auto ow = words_of(o), tw = words_of(t);
  return !meets(ow.net_added, tw.added_lines) && !meets(tw.net_added, ow.added_lines);
}

}  // namespace quaverlin::semantic_merge
