#include "semantic_diff/text_diff.hpp"

#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "semantic_diff/line_diff.hpp"
#include "semantic_diff/token_diff.hpp"

namespace quaverlin::semantic_diff {
namespace {

// Lines with their terminators; a last line without one counts too.
std::vector<std::string_view> lines_with_terminators(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto nl = text.find('\n', begin);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(begin, end - begin));
    begin = end;
  }
  return lines;
}

// Slides each changed group as git does: as far down as it goes, then back
// up to line up with a change on the other side when one was passed, so
// equal scripts come out in git's shape.
class ChangeCompactor {
 public:
  ChangeCompactor(const std::vector<std::uint32_t>& recs, std::vector<char>& rchg) : recs_(recs), rchg_(rchg) {}
  // rchg has one sentinel 0 before and after the lines: index k + 1 is line k.
  bool changed(long k) const { return rchg_[static_cast<std::size_t>(k + 1)] != 0; }
  void set(long k, char v) { rchg_[static_cast<std::size_t>(k + 1)] = v; }
  long nrec() const { return static_cast<long>(recs_.size()); }
  bool match(long x, long y) const { return recs_[static_cast<std::size_t>(x)] == recs_[static_cast<std::size_t>(y)]; }

  struct Group {
    long start, end;
  };
  void init(Group& g) const {
    g.start = g.end = 0;
    while (changed(g.end)) ++g.end;
  }
  bool next(Group& g) const {
    if (g.end == nrec()) return false;
    g.start = g.end + 1;
    for (g.end = g.start; changed(g.end); ++g.end) {
    }
    return true;
  }
  bool previous(Group& g) const {
    if (g.start == 0) return false;
    g.end = g.start - 1;
    for (g.start = g.end; changed(g.start - 1); --g.start) {
    }
    return true;
  }
  bool slide_down(Group& g) {
    if (g.end < nrec() && match(g.start, g.end)) {
      set(g.start++, 0);
      set(g.end++, 1);
      while (changed(g.end)) ++g.end;
      return true;
    }
    return false;
  }
  bool slide_up(Group& g) {
    if (g.start > 0 && match(g.start - 1, g.end - 1)) {
      set(--g.start, 1);
      set(--g.end, 0);
      while (changed(g.start - 1)) --g.start;
      return true;
    }
    return false;
  }

 private:
  const std::vector<std::uint32_t>& recs_;
  std::vector<char>& rchg_;
};

void compact(ChangeCompactor& x, ChangeCompactor& other) {
  ChangeCompactor::Group g{}, go{};
  x.init(g);
  other.init(go);
  while (true) {
    if (g.end != g.start) {
      long groupsize = 0, earliest_end = 0, end_matching_other = -1;
      do {
        groupsize = g.end - g.start;
        end_matching_other = -1;
        while (x.slide_up(g)) other.previous(go);
        earliest_end = g.end;
        if (go.end > go.start) end_matching_other = g.end;
        while (x.slide_down(g)) {
          other.next(go);
          if (go.end > go.start) end_matching_other = g.end;
        }
      } while (groupsize != g.end - g.start);
      if (g.end != earliest_end && end_matching_other != -1) {
        while (go.end == go.start) {
          x.slide_up(g);
          other.previous(go);
        }
      }
    }
    if (!x.next(g)) break;
    other.next(go);
  }
}

// The script that removes the marked lines of the old side and inserts the
// marked lines of the new one, keeping the rest; runs of one kind are merged.
std::vector<DiffOp> ops_from_marks(std::span<const char> removed, std::span<const char> inserted) {
  std::vector<DiffOp> out;
  auto push = [&](DiffTag tag, std::size_t i, std::size_t ol, std::size_t j, std::size_t nl) {
    if (!out.empty() && out.back().tag == tag) {
      out.back().old_len += ol;
      out.back().new_len += nl;
    } else {
      out.push_back({tag, i, ol, j, nl});
    }
  };
  std::size_t i = 0, j = 0;
  while (i < removed.size() || j < inserted.size()) {
    if (i < removed.size() && removed[i]) {
      push(DiffTag::remove, i, 1, j, 0);
      ++i;
    } else if (j < inserted.size() && inserted[j]) {
      push(DiffTag::insert, i, 0, j, 1);
      ++j;
    } else {
      push(DiffTag::equal, i, 1, j, 1);
      ++i;
      ++j;
    }
  }
  return out;
}

std::vector<DiffOp> compact_changes(const std::vector<DiffOp>& ops, const std::vector<std::uint32_t>& a,
                                    const std::vector<std::uint32_t>& b) {
  std::vector<char> ra(a.size() + 2, 0), rb(b.size() + 2, 0);
  for (const auto& op : ops) {
    if (op.tag == DiffTag::remove)
      for (std::size_t k = 0; k < op.old_len; ++k) ra[op.old_index + k + 1] = 1;
    if (op.tag == DiffTag::insert)
      for (std::size_t k = 0; k < op.new_len; ++k) rb[op.new_index + k + 1] = 1;
  }
  ChangeCompactor ca(a, ra), cb(b, rb);
  compact(ca, cb);
  compact(cb, ca);
  // The marks sit one place in, after the compactor's sentinel.
  return ops_from_marks(std::span<const char>(ra).subspan(1, a.size()),
                        std::span<const char>(rb).subspan(1, b.size()));
}

// Lines with no equal on the other side can only be changes: like git, take
// them out before Myers runs, which also steers its choice among equally
// short scripts the way git's does.
std::vector<DiffOp> myers_without_unique_lines(const std::vector<std::uint32_t>& a,
                                               const std::vector<std::uint32_t>& b) {
  std::unordered_set<std::uint32_t> in_a(a.begin(), a.end()), in_b(b.begin(), b.end());
  std::vector<std::uint32_t> ka, kb;
  std::vector<std::size_t> ia, ib;  // kept position -> original index
  for (std::size_t i = 0; i < a.size(); ++i)
    if (in_b.contains(a[i])) {
      ka.push_back(a[i]);
      ia.push_back(i);
    }
  for (std::size_t j = 0; j < b.size(); ++j)
    if (in_a.contains(b[j])) {
      kb.push_back(b[j]);
      ib.push_back(j);
    }
  if (ka.size() == a.size() && kb.size() == b.size()) return myers_diff(a, b);
  std::vector<char> ra(a.size(), 1), rb(b.size(), 1);
  for (const auto& op : myers_diff(ka, kb)) {
    if (op.tag != DiffTag::equal) continue;
    for (std::size_t k = 0; k < op.old_len; ++k) {
      ra[ia[op.old_index + k]] = 0;
      rb[ib[op.new_index + k]] = 0;
    }
  }
  return ops_from_marks(ra, rb);
}

struct LineDiff {
  std::vector<std::string_view> old_lines, new_lines;
  std::vector<DiffOp> ops;
  LineCounts counts;
};

LineDiff diff_lines(std::string_view old_text, std::string_view new_text) {
  LineDiff d;
  d.old_lines = lines_with_terminators(old_text);
  d.new_lines = lines_with_terminators(new_text);
  Interner interner;
  auto a = interner.ids(d.old_lines);
  auto b = interner.ids(d.new_lines);
  d.ops = compact_changes(myers_without_unique_lines(a, b), a, b);
  for (const auto& op : d.ops) {
    if (op.tag == DiffTag::remove) d.counts.deletions += static_cast<std::uint32_t>(op.old_len);
    if (op.tag == DiffTag::insert) d.counts.additions += static_cast<std::uint32_t>(op.new_len);
  }
  return d;
}

std::string hunk_range(std::size_t start, std::size_t len) {
  if (len == 1) return fmt::format("{}", start + 1);
  if (len == 0) return fmt::format("{},0", start);
  return fmt::format("{},{}", start + 1, len);
}

void append_line(std::string& out, char prefix, std::string_view line) {
  out.push_back(prefix);
  out.append(line);
  if (line.empty() || line.back() != '\n') out.append("\n\\ No newline at end of file\n");
}

// Splits the ops into hunks: unchanged stretches longer than twice the
// context end a hunk; each keeps up to `context` unchanged lines on each side.
std::vector<std::vector<DiffOp>> group_hunks(std::vector<DiffOp> ops, std::size_t context) {
  std::vector<std::vector<DiffOp>> hunks;
  bool any_change = false;
  for (const auto& op : ops) any_change = any_change || op.tag != DiffTag::equal;
  if (!any_change) return hunks;
  if (ops.front().tag == DiffTag::equal && ops.front().old_len > context) {
    auto& op = ops.front();
    std::size_t drop = op.old_len - context;
    op.old_index += drop;
    op.new_index += drop;
    op.old_len = op.new_len = context;
  }
  if (ops.back().tag == DiffTag::equal && ops.back().old_len > context) {
    ops.back().old_len = ops.back().new_len = context;
  }
  std::vector<DiffOp> hunk;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    const auto& op = ops[k];
    bool inner = k != 0 && k + 1 != ops.size();
    if (op.tag == DiffTag::equal && inner && op.old_len > 2 * context) {
      if (context) hunk.push_back({DiffTag::equal, op.old_index, context, op.new_index, context});
      hunks.push_back(std::move(hunk));
      hunk.clear();
      std::size_t skip = op.old_len - context;
      if (context) hunk.push_back({DiffTag::equal, op.old_index + skip, context, op.new_index + skip, context});
      continue;
    }
    if (op.old_len || op.new_len) hunk.push_back(op);
  }
  if (!hunk.empty()) hunks.push_back(std::move(hunk));
  return hunks;
}

}  // namespace

LineCounts count_changed_lines(std::string_view old_text, std::string_view new_text) {
  return diff_lines(old_text, new_text).counts;
}

SemanticFileDiff build_aligned_lines(std::string_view path, std::string_view old_text, std::string_view new_text) {
  auto counts = count_changed_lines(old_text, new_text);
  SemanticFileDiff out;
  out.path = std::string(path);
  out.old_content = std::string(old_text);
  out.new_content = std::string(new_text);
  out.aligned_lines = fallback_aligned_lines(old_text, new_text);
  out.additions = counts.additions;
  out.deletions = counts.deletions;
  out.diff_mode = "token";
  return out;
}

std::string render_unified_diff(std::string_view old_text, std::string_view new_text, std::uint32_t context,
                                std::string_view old_name, std::string_view new_name, LineCounts* counts) {
  auto d = diff_lines(old_text, new_text);
  if (counts) *counts = d.counts;
  auto hunks = group_hunks(d.ops, context);
  std::string out;
  if (hunks.empty()) return out;
  out += fmt::format("--- {}\n+++ {}\n", old_name, new_name);
  for (const auto& hunk : hunks) {
    std::size_t old_len = 0, new_len = 0;
    for (const auto& op : hunk) {
      old_len += op.old_len;
      new_len += op.new_len;
    }
    out += fmt::format("@@ -{} +{} @@\n", hunk_range(hunk.front().old_index, old_len),
                       hunk_range(hunk.front().new_index, new_len));
    for (const auto& op : hunk) {
      if (op.tag == DiffTag::equal)
        for (std::size_t k = 0; k < op.old_len; ++k) append_line(out, ' ', d.old_lines[op.old_index + k]);
      else if (op.tag == DiffTag::remove)
        for (std::size_t k = 0; k < op.old_len; ++k) append_line(out, '-', d.old_lines[op.old_index + k]);
      else
        for (std::size_t k = 0; k < op.new_len; ++k) append_line(out, '+', d.new_lines[op.new_index + k]);
    }
  }
  return out;
}

UnifiedFileDiff build_unified_file_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                                        std::uint32_t context) {
  UnifiedFileDiff out;
  out.path = std::string(path);
  LineCounts counts;
  out.diff = render_unified_diff(old_text, new_text, context, fmt::format("a/{}", path), fmt::format("b/{}", path),
                                 &counts);
  out.additions = counts.additions;
  out.deletions = counts.deletions;
  return out;
}

}  // namespace quaverlin::semantic_diff
