/*
 * Turns two texts into line diffs: lines are cut with their terminators, interned to integer ids,
 * and compared as id vectors. Each search ends in change marks or a list of DiffOp, and
 * compact_changes then slides the changed groups before a caller reads them. Two routes feed it:
 * plain Myers for the unified diff and the line counts, and the patience search for the kept line
 * pairs, which falls back to the classic Myers search where no anchor is found. Line views point
 * into the given texts, so those must outlive a LineDiff.
 */
#include "semantic_diff/text_diff.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "semantic_diff/line_diff.hpp"
#include "semantic_diff/task_thread.hpp"
#include "semantic_diff/token_diff.hpp"

namespace quaverlin::semantic_diff {
namespace {

// Lines with their terminators; a last line without one counts too.
std::vector<std::string_view> lines_with_terminators(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto nl = text.find('\n', begin);
    // The terminator belongs to its line, so "a\nb" gives "a\n" and "b", and these differ from "a"
    // and "b\n" when compared. An empty text gives no lines.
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
  // Both vectors are held by reference and rchg is changed in place. It needs two entries more
  // than recs, for the sentinels.
  ChangeCompactor(const std::vector<std::uint32_t>& recs, std::vector<char>& rchg) : recs_(recs), rchg_(rchg) {}
  // rchg has one sentinel 0 before and after the lines: index k + 1 is line k.
  bool changed(long k) const { return rchg_[static_cast<std::size_t>(k + 1)] != 0; }
  void set(long k, char v) { rchg_[static_cast<std::size_t>(k + 1)] = v; }
  long nrec() const { return static_cast<long>(recs_.size()); }
  bool match(long x, long y) const { return recs_[static_cast<std::size_t>(x)] == recs_[static_cast<std::size_t>(y)]; }

  // A half-open run [start, end) of changed lines, empty where two unchanged lines touch. A side
  // with n unchanged lines has n + 1 groups, and since both sides keep equally many lines, the
  // k-th group of one faces the k-th group of the other.
  struct Group {
    long start, end;
  };
  void init(Group& g) const {
    g.start = g.end = 0;
    while (changed(g.end)) ++g.end;
  }
  bool next(Group& g) const {
    // The end of a group rests on an unchanged line or past the last line. In the second case
    // there is no further group, and g is left as it was.
    if (g.end == nrec()) return false;
    g.start = g.end + 1;
    for (g.end = g.start; changed(g.end); ++g.end) {
    }
    return true;
  }
  bool previous(Group& g) const {
    if (g.start == 0) return false;
    g.end = g.start - 1;
    // Reads start - 1 even when start is 0, where the leading sentinel stops the scan.
    for (g.start = g.end; changed(g.start - 1); --g.start) {
    }
    return true;
  }
  bool slide_down(Group& g) {
    // A group can move down one line when its first line equals the line just below it. With lines
    // a b a and the first two marked, the marks move to the last two, and the one line left
    // unmarked is still an a. The group then takes in any marked lines it now touches.
    if (g.end < nrec() && match(g.start, g.end)) {
      set(g.start++, 0);
      set(g.end++, 1);
      while (changed(g.end)) ++g.end;
      return true;
    }
    return false;
  }
  bool slide_up(Group& g) {
    // Mirror of slide_down: the line above must equal the last line of the group. The number of
    // marks stays the same, because one is set and one cleared.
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

// Walks the groups of x from top to bottom while go stays on the facing group of the other side.
// Each slide carries g past one unchanged line, so every slide and every step of g is paired with
// one step of go; without that, the two would no longer describe the same place.
void compact(ChangeCompactor& x, ChangeCompactor& other) {
  ChangeCompactor::Group g{}, go{};
  x.init(g);
  other.init(go);
  while (true) {
    if (g.end != g.start) {
      long groupsize = 0, earliest_end = 0, end_matching_other = -1;
      // A slide can merge the group with a neighbour, and the larger group may be able to slide
      // further. The round is therefore repeated until the size holds still.
      do {
        groupsize = g.end - g.start;
        end_matching_other = -1;
        while (x.slide_up(g)) other.previous(go);
        earliest_end = g.end;
        // Notes that a change faces the group at this position. The value is reset in each round,
        // since positions seen with a smaller group no longer count.
        if (go.end > go.start) end_matching_other = g.end;
        while (x.slide_down(g)) {
          other.next(go);
          if (go.end > go.start) end_matching_other = g.end;
        }
      } while (groupsize != g.end - g.start);
      // Only a group that moved down and passed a facing change goes back up. Such a place is
      // known to lie above, which is what ends the loop below.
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
  // A run of the same tag only grows in length, so the op keeps the indexes of its first line.
  auto push = [&](DiffTag tag, std::size_t i, std::size_t ol, std::size_t j, std::size_t nl) {
    if (!out.empty() && out.back().tag == tag) {
      out.back().old_len += ol;
      out.back().new_len += nl;
    } else {
      out.push_back({tag, i, ol, j, nl});
    }
  };
  std::size_t i = 0, j = 0;
  // Removals come before insertions at the same place. Both sides must have the same number of
  // unmarked lines, as those are paired in order. Marks {0,1} and {0,1,1} give equal 1, remove 1,
  // insert 2.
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
  // The two extra zeros are the sentinels that let the group scans stop at either end without a
  // bounds check.
  std::vector<char> ra(a.size() + 2, 0), rb(b.size() + 2, 0);
  for (const auto& op : ops) {
    if (op.tag == DiffTag::remove)
      for (std::size_t k = 0; k < op.old_len; ++k) ra[op.old_index + k + 1] = 1;
    if (op.tag == DiffTag::insert)
      for (std::size_t k = 0; k < op.new_len; ++k) rb[op.new_index + k + 1] = 1;
  }
  // Each side is compacted once with the other as its guide, and the second pass sees the marks
  // the first one moved. Slides keep the number of unmarked lines, so the result can still be
  // paired by ops_from_marks.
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
  // Nothing was left out, so positions need no mapping and the script can be returned as it is.
  if (ka.size() == a.size() && kb.size() == b.size()) return myers_diff(a, b);
  // Starts with every line marked and clears those Myers pairs up. Lines left out thus stay
  // changed with no step of their own.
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

// git's own Myers search: the same middle split among equally short
// scripts, and past a cost the same shortcuts (a long enough snake taken
// early, then the furthest reaching path), so equal lines are kept where
// git keeps them. Marks the changed entries of a and b.
class GitMyers {
 public:
  GitMyers(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b)
      : a_(a), b_(b), n2_(static_cast<long>(b.size())) {
    // A diagonal is d = i - j and runs from -b.size() to a.size(). The search also reads one
    // diagonal beyond each end, which gives the sum of the sizes plus 3.
    const long diagonals = static_cast<long>(a.size() + b.size()) + 3;
    kvdf_.assign(static_cast<std::size_t>(diagonals), 0);
    kvdb_.assign(static_cast<std::size_t>(diagonals), 0);
    // A power of two near the square root of the diagonal count, with 256 as the floor. It passes
    // the floor from 65536 diagonals on, where the loop runs nine times and gives 512.
    long root = 1;
    for (long n = diagonals; n > 0; n >>= 2) root <<= 1;
    max_cost_ = std::max(root, 256L);
  }

  void run(std::vector<char>& ra, std::vector<char>& rb) {
    struct Box {
      long off1, lim1, off2, lim2;
      bool need_min;
    };
    // Boxes still to be solved are kept on an explicit stack, so long inputs don't deepen the call
    // stack. The boxes are independent and split finishes with the diagonal arrays before the next
    // box uses them.
    std::vector<Box> todo{{0, static_cast<long>(a_.size()), 0, static_cast<long>(b_.size()), false}};
    while (!todo.empty()) {
      auto [off1, lim1, off2, lim2, need_min] = todo.back();
      todo.pop_back();
      while (off1 < lim1 && off2 < lim2 && a(off1) == b(off2)) ++off1, ++off2;
      while (off1 < lim1 && off2 < lim2 && a(lim1 - 1) == b(lim2 - 1)) --lim1, --lim2;
      // Once the equal ends are trimmed, a box with one side empty has only changes left on the
      // other.
      if (off1 == lim1) {
        for (; off2 < lim2; ++off2) rb[static_cast<std::size_t>(off2)] = 1;
      } else if (off2 == lim2) {
        for (; off1 < lim1; ++off1) ra[static_cast<std::size_t>(off1)] = 1;
      } else {
        // Here both sides are non-empty and differ at their first and last lines.
        const Split s = split(off1, lim1, off2, lim2, need_min);
        todo.push_back({s.i1, lim1, s.i2, lim2, s.min_hi});
        todo.push_back({off1, s.i1, off2, s.i2, s.min_lo});
      }
    }
  }

 private:
  struct Split {
    long i1, i2;
    // Tells for each half whether its own search must go without the shortcuts; run hands the
    // value on as need_min.
    bool min_lo, min_hi;
  };
  static constexpr long kSnake = 20, kHeuristicCost = 256, kHeuristicFactor = 4;
  static constexpr long kFar = std::numeric_limits<long>::max();

  std::uint32_t a(long i) const { return a_[static_cast<std::size_t>(i)]; }
  std::uint32_t b(long i) const { return b_[static_cast<std::size_t>(i)]; }
  // The furthest index into a that the forward search has reached on diagonal d. The offset moves
  // the lowest diagonal read, -n2_ - 1, to slot 0.
  long& f(long d) { return kvdf_[static_cast<std::size_t>(d + n2_ + 1)]; }
  // The backward counterpart, holding the smallest index into a reached from the end of the box.
  long& r(long d) { return kvdb_[static_cast<std::size_t>(d + n2_ + 1)]; }

  Split split(long off1, long lim1, long off2, long lim2, bool need_min) {
    const long dmin = off1 - lim2, dmax = lim1 - off2;
    const long fmid = off1 - off2, bmid = lim1 - lim2;
    // The parity of the distance between the two starting diagonals decides which search can close
    // the gap: the forward one when it is odd, the backward one when it is even. Each pass
    // therefore tests for a meeting in only one case.
    const bool odd = ((fmid - bmid) & 1) != 0;
    long fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    f(fmid) = off1;
    r(bmid) = lim1;
    for (long ec = 1;; ++ec) {
      bool got_snake = false;
      // The band widens by one diagonal on each side per unit of cost, and the new outer neighbour
      // gets -1 so that it loses the comparison below. At the edge of the box the band shrinks
      // instead, which keeps the alternating parity that the steps of 2 rely on.
      if (fmin > dmin) f(--fmin - 1) = -1;
      else ++fmin;
      if (fmax < dmax) f(++fmax + 1) = -1;
      else --fmax;
      for (long d = fmax; d >= fmin; d -= 2) {
        // Coming from d - 1 removes a line of a and moves i1 on by one; coming from d + 1 inserts
        // a line of b and leaves i1 alone. The path that gets further wins, and equal lines are
        // then followed at no cost.
        long i1 = f(d - 1) >= f(d + 1) ? f(d - 1) + 1 : f(d + 1);
        const long prev1 = i1;
        long i2 = i1 - d;
        for (; i1 < lim1 && i2 < lim2 && a(i1) == b(i2); ++i1, ++i2) {
        }
        if (i1 - prev1 > kSnake) got_snake = true;
        f(d) = i1;
        // The forward path has reached or passed the backward one on this diagonal, so a shortest
        // script goes through this point, and both halves must be searched exactly.
        if (odd && bmin <= d && d <= bmax && r(d) <= i1) return {i1, i2, true, true};
      }
      if (bmin > dmin) r(--bmin - 1) = kFar;
      else ++bmin;
      if (bmax < dmax) r(++bmax + 1) = kFar;
      else --bmax;
      for (long d = bmax; d >= bmin; d -= 2) {
        // The mirrored step: smaller is better here, and kFar marks diagonals not yet reached.
        long i1 = r(d - 1) < r(d + 1) ? r(d - 1) : r(d + 1) - 1;
        const long prev1 = i1;
        long i2 = i1 - d;
        for (; i1 > off1 && i2 > off2 && a(i1 - 1) == b(i2 - 1); --i1, --i2) {
        }
        if (prev1 - i1 > kSnake) got_snake = true;
        r(d) = i1;
        if (!odd && fmin <= d && d <= fmax && i1 <= f(d)) return {i1, i2, true, true};
      }
      if (need_min) continue;
      // Past a cost of 256, and if this round followed a run of more than 20 equal lines, a good
      // enough point is taken before the searches meet.
      if (got_snake && ec > kHeuristicCost) {
        long best = 0;
        Split found{};
        for (long d = fmax; d >= fmin; d -= 2) {
          const long dd = d > fmid ? d - fmid : fmid - d;
          const long i1 = f(d), i2 = i1 - d;
          // Lines covered on both sides, less the distance from the starting diagonal. At cost 300
          // this has to exceed 1200 for the point to be considered.
          const long v = (i1 - off1) + (i2 - off2) - dd;
          if (v > kHeuristicFactor * ec && v > best && off1 + kSnake <= i1 && i1 < lim1 && off2 + kSnake <= i2 &&
              i2 < lim2) {
            // Accepts the point only if the 20 lines right before it are equal. The bounds checked
            // above leave room for those 20 steps inside the box.
            for (long k = 1; a(i1 - k) == b(i2 - k); ++k) {
              if (k == kSnake) {
                best = v;
                found = {i1, i2, true, false};
                break;
              }
            }
          }
        }
        if (best > 0) return found;
        for (long d = bmax; d >= bmin; d -= 2) {
          const long dd = d > bmid ? d - bmid : bmid - d;
          const long i1 = r(d), i2 = i1 - d;
          const long v = (lim1 - i1) + (lim2 - i2) - dd;
          if (v > kHeuristicFactor * ec && v > best && off1 < i1 && i1 <= lim1 - kSnake && off2 < i2 &&
              i2 <= lim2 - kSnake) {
            // The backward case wants the 20 equal lines starting at the point itself, hence the
            // count from 0 to 19.
            for (long k = 0; a(i1 + k) == b(i2 + k); ++k) {
              if (k == kSnake - 1) {
                best = v;
                found = {i1, i2, false, true};
                break;
              }
            }
          }
        }
        if (best > 0) return found;
      }
      // The cost limit is reached, so the search settles for the point with the most progress,
      // whatever lies around it.
      if (ec >= max_cost_) {
        long fbest = -1, fbest1 = -1;
        for (long d = fmax; d >= fmin; d -= 2) {
          long i1 = std::min(f(d), lim1), i2 = i1 - d;
          // A path may have run past the box, so the point is pulled back along its own diagonal
          // onto the border.
          if (lim2 < i2) i1 = lim2 + d, i2 = lim2;
          if (fbest < i1 + i2) fbest = i1 + i2, fbest1 = i1;
        }
        long bbest = kFar, bbest1 = kFar;
        for (long d = bmax; d >= bmin; d -= 2) {
          long i1 = std::max(off1, r(d)), i2 = i1 - d;
          if (i2 < off2) i1 = off2 + d, i2 = off2;
          if (i1 + i2 < bbest) bbest = i1 + i2, bbest1 = i1;
        }
        // Compares how much the forward and the backward search covered and splits at the better
        // one. Only the sum and i1 were stored, so i2 is their difference. The half already
        // covered is searched exactly, the other may use shortcuts again.
        if ((lim1 + lim2) - bbest < fbest - (off1 + off2)) return {fbest1, fbest - fbest1, true, false};
        return {bbest1, bbest - bbest1, false, true};
      }
    }
  }

  const std::vector<std::uint32_t>& a_;
  const std::vector<std::uint32_t>& b_;
  long n2_;
  long max_cost_;
  std::vector<long> kvdf_, kvdb_;
};

// git's default diff of a whole (sub)file, as its patience diff falls back
// to: the equal ends are set aside, then lines without an equal on the other
// side are taken out, and so are lines with many equals inside a run of
// such lines, before Myers runs on the rest. Changed lines are marked.
void classic_marks(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, std::vector<char>& ra,
                   std::vector<char>& rb) {
  std::size_t lo = 0;
  while (lo < a.size() && lo < b.size() && a[lo] == b[lo]) ++lo;
  // The suffix stops where the prefix began its claim, so no line is counted in both.
  std::size_t hi = 0;
  while (hi < a.size() - lo && hi < b.size() - lo && a[a.size() - 1 - hi] == b[b.size() - 1 - hi]) ++hi;
  // Counts cover the whole of both sides, including the equal ends set aside above.
  std::unordered_map<std::uint32_t, std::pair<long, long>> occurrences;
  for (auto x : a) ++occurrences[x].first;
  for (auto y : b) ++occurrences[y].second;
  // Roughly the square root, as a power of two and at most 1024: for 1000 lines the loop runs five
  // times and gives 32, so a line with 32 or more equals opposite counts as having many.
  auto root_limit = [](std::size_t n) {
    long r = 1;
    for (; n > 0; n >>= 2) r <<= 1;
    return std::min(r, 1024L);
  };
  // 0: no equal on the other side, 1: some, 2: many.
  auto classes = [&](const std::vector<std::uint32_t>& v, std::size_t other_size, bool first) {
    const long limit = root_limit(other_size == 0 ? 0 : v.size());
    std::vector<char> out(v.size(), 1);
    for (std::size_t i = lo; i + hi < v.size(); ++i) {
      const auto& c = occurrences[v[i]];
      const long equals = first ? c.second : c.first;
      out[i] = equals == 0 ? 0 : equals >= limit ? 2 : 1;
    }
    return out;
  };
  // A many-equals line is taken out when the lines around it mostly have no
  // equal at all.
  auto taken_out = [&](const std::vector<char>& dis, std::size_t i) {
    // Looks at most 100 lines each way and stays within the part between the equal ends.
    const long start = std::max<long>(static_cast<long>(lo), static_cast<long>(i) - 100);
    const long end = std::min<long>(static_cast<long>(dis.size() - hi) - 1, static_cast<long>(i) + 100);
    // Both counters of many-equals lines start at 1, so their sum is at least 2.
    long none_before = 0, many_before = 1, none_after = 0, many_after = 1;
    for (long r = static_cast<long>(i) - 1; r >= start; --r) {
      if (dis[static_cast<std::size_t>(r)] == 0) ++none_before;
      else if (dis[static_cast<std::size_t>(r)] == 2) ++many_before;
      else break;
    }
    if (none_before == 0) return false;
    for (long r = static_cast<long>(i) + 1; r <= end; ++r) {
      if (dis[static_cast<std::size_t>(r)] == 0) ++none_after;
      else if (dis[static_cast<std::size_t>(r)] == 2) ++many_after;
      else break;
    }
    if (none_after == 0) return false;
    const long none = none_before + none_after, many = many_before + many_after;
    // True when lines without an equal outnumber the others by more than three to one. With many =
    // 2, seven such lines suffice (8 < 9) and six do not (8 < 8).
    return many * 4 < many + none;
  };
  // Sorts the middle lines into those Myers sees, with their original positions, and those marked
  // as changed right away.
  auto keep = [&](const std::vector<std::uint32_t>& v, const std::vector<char>& dis, std::vector<char>& marks,
                  std::vector<std::uint32_t>& kept, std::vector<std::size_t>& index) {
    for (std::size_t i = lo; i + hi < v.size(); ++i) {
      if (dis[i] == 1 || (dis[i] == 2 && !taken_out(dis, i))) {
        kept.push_back(v[i]);
        index.push_back(i);
      } else {
        marks[i] = 1;
      }
    }
  };
  const auto da = classes(a, b.size(), true), db = classes(b, a.size(), false);
  std::vector<std::uint32_t> ka, kb;
  std::vector<std::size_t> ia, ib;
  keep(a, da, ra, ka, ia);
  keep(b, db, rb, kb, ib);
  // These marks refer to the shortened sides; the index vectors carry them back to the original
  // lines. Only ones are written to ra and rb, so the caller must hand them in zeroed.
  std::vector<char> ka_marks(ka.size(), 0), kb_marks(kb.size(), 0);
  GitMyers(ka, kb).run(ka_marks, kb_marks);
  for (std::size_t k = 0; k < ka.size(); ++k)
    if (ka_marks[k]) ra[ia[k]] = 1;
  for (std::size_t k = 0; k < kb.size(); ++k)
    if (kb_marks[k]) rb[ib[k]] = 1;
}

// Per line id, how often it occurs in each side's range and where last:
// one entry per id of both texts, cleared again for the ids a range held
// before that range's stretches recurse.
struct LineCount {
  std::uint32_t in_a = 0, in_b = 0;
  std::size_t pos_b = 0;
};

// git's patience diff over [a0, a1) x [b0, b1): lines that occur once in
// each side's range anchor it, the equal lines next to each anchor join it,
// and the stretches between recurse; a stretch with no such line is diffed
// by Myers as git's default does. Changed lines are marked in ra and rb.
void patience_marks(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, std::size_t a0,
                    std::size_t a1, std::size_t b0, std::size_t b1, std::vector<char>& ra, std::vector<char>& rb,
                    int depth, std::vector<LineCount>& counts) {
  // With one side empty, whatever the other still holds is changed.
  if (a0 == a1 || b0 == b1) {
    for (auto i = a0; i < a1; ++i) ra[i] = 1;
    for (auto j = b0; j < b1; ++j) rb[j] = 1;
    return;
  }
  for (auto i = a0; i < a1; ++i) ++counts[a[i]].in_a;
  bool any_match = false;
  for (auto j = b0; j < b1; ++j) {
    auto& c = counts[b[j]];
    // Ids absent from a's range are skipped, so in_b counts only lines that can match.
    if (c.in_a == 0) continue;
    any_match = true;
    ++c.in_b;
    c.pos_b = j;
  }
  std::vector<std::pair<std::size_t, std::size_t>> uniques;
  if (any_match) {
    for (auto i = a0; i < a1; ++i) {
      const auto& c = counts[a[i]];
      // With a single occurrence in b's range, the last position stored is also the only one.
      if (c.in_a == 1 && c.in_b == 1) uniques.emplace_back(i, c.pos_b);
    }
  }
  // Clears just the ids this range touched, at a cost that follows the range and not the whole
  // table. It has to happen before the recursion, which counts in the same table.
  for (auto i = a0; i < a1; ++i) counts[a[i]] = {};
  for (auto j = b0; j < b1; ++j) counts[b[j]] = {};
  if (!any_match) {
    for (auto i = a0; i < a1; ++i) ra[i] = 1;
    for (auto j = b0; j < b1; ++j) rb[j] = 1;
    return;
  }
  const auto anchors = patience_anchors(uniques);
  // Lines match, but none can serve as an anchor, or the recursion is already more than 64 levels
  // deep. The range is copied out because classic_marks works on whole vectors, and its marks are
  // copied back in place.
  if (anchors.empty() || depth > 64) {
    const std::vector<std::uint32_t> sa(a.begin() + static_cast<long>(a0), a.begin() + static_cast<long>(a1));
    const std::vector<std::uint32_t> sb(b.begin() + static_cast<long>(b0), b.begin() + static_cast<long>(b1));
    std::vector<char> sra(sa.size(), 0), srb(sb.size(), 0);
    classic_marks(sa, sb, sra, srb);
    std::copy(sra.begin(), sra.end(), ra.begin() + static_cast<long>(a0));
    std::copy(srb.begin(), srb.end(), rb.begin() + static_cast<long>(b0));
    return;
  }
  std::size_t i = a0, j = b0;
  // Runs one round more than there are anchors, for the stretch after the last one. The walk needs
  // anchors that ascend on both sides.
  for (std::size_t k = 0;; ++k) {
    std::size_t next_i = a1, next_j = b1;
    if (k < anchors.size()) {
      next_i = anchors[k].first;
      next_j = anchors[k].second;
      // Extends the anchor upwards over equal lines, but not beyond what has already been handled.
      while (next_i > i && next_j > j && a[next_i - 1] == b[next_j - 1]) {
        --next_i;
        --next_j;
      }
    }
    while (i < next_i && j < next_j && a[i] == b[j]) {
      ++i;
      ++j;
    }
    if (next_i > i || next_j > j) patience_marks(a, b, i, next_i, j, next_j, ra, rb, depth + 1, counts);
    if (k == anchors.size()) return;
    // Anchors that follow each other directly are passed as one block. With (2,5), (3,6), (7,9)
    // the walk goes on from 4 and 7.
    while (k + 1 < anchors.size() && anchors[k + 1].first == anchors[k].first + 1 &&
           anchors[k + 1].second == anchors[k].second + 1)
      ++k;
    i = anchors[k].first + 1;
    j = anchors[k].second + 1;
  }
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
  // Both sides share one interner, because the diff compares ids across the sides.
  Interner interner;
  auto a = interner.ids(d.old_lines);
  auto b = interner.ids(d.new_lines);
  d.ops = compact_changes(myers_without_unique_lines(a, b), a, b);
  // Counted after compaction, which moves marks but keeps their number.
  for (const auto& op : d.ops) {
    if (op.tag == DiffTag::remove) d.counts.deletions += static_cast<std::uint32_t>(op.old_len);
    if (op.tag == DiffTag::insert) d.counts.additions += static_cast<std::uint32_t>(op.new_len);
  }
  return d;
}

// Turns an index from 0 into the header's line number from 1. Start 4 gives "5" for one line and
// "5,3" for three; an empty range names the line before it, so it gives "4,0".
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
  // Trims the leading unchanged run to its last lines: with 10 lines and a context of 3, both
  // indexes move on by 7. The ops are taken by value, so the caller's script stays whole.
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
    // The first and last ops were trimmed above and need context on one side only, so they don't
    // split a hunk.
    bool inner = k != 0 && k + 1 != ops.size();
    // With a context of 3, six unchanged lines between two changes stay in one hunk, while seven
    // close it and open the next, leaving out the middle one.
    if (op.tag == DiffTag::equal && inner && op.old_len > 2 * context) {
      if (context) hunk.push_back({DiffTag::equal, op.old_index, context, op.new_index, context});
      hunks.push_back(std::move(hunk));
      hunk.clear();
      std::size_t skip = op.old_len - context;
      if (context) hunk.push_back({DiffTag::equal, op.old_index + skip, context, op.new_index + skip, context});
      continue;
    }
    // With a context of 0 the trimmed end runs have no length and are dropped here, so a hunk
    // starts at a real change.
    if (op.old_len || op.new_len) hunk.push_back(op);
  }
  if (!hunk.empty()) hunks.push_back(std::move(hunk));
  return hunks;
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::uint32_t>> patience_unchanged_lines(std::string_view old_text,
                                                                              std::string_view new_text) {
  const auto old_lines = lines_with_terminators(old_text), new_lines = lines_with_terminators(new_text);
  Interner interner;
  const auto a = interner.ids(old_lines);
  const auto b = interner.ids(new_lines);
  std::vector<char> ra(a.size(), 0), rb(b.size(), 0);
  // One more than the highest id on either side, so the count table can be indexed by id. It stays
  // 0 when both texts are empty.
  std::uint32_t ids = 0;
  for (const auto* side : {&a, &b})
    for (std::uint32_t id : *side) ids = std::max(ids, id + 1);
  std::vector<LineCount> counts(ids);
  patience_marks(a, b, 0, a.size(), 0, b.size(), ra, rb, 0, counts);
  std::vector<DiffOp> marked = ops_from_marks(ra, rb);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  // The pairs are read after compaction, as a slide changes which of several equal lines counts as
  // kept.
  for (const auto& op : compact_changes(marked, a, b)) {
    if (op.tag != DiffTag::equal) continue;
    for (std::size_t k = 0; k < op.old_len; ++k)
      out.emplace_back(static_cast<std::uint32_t>(op.old_index + k), static_cast<std::uint32_t>(op.new_index + k));
  }
  return out;
}

LineCounts count_changed_lines(std::string_view old_text, std::string_view new_text) {
  return diff_lines(old_text, new_text).counts;
}

SemanticFileDiff build_aligned_lines(std::string_view path, std::string_view old_given, std::string_view new_given) {
  // The counts are a diff of their own: for long texts another thread finds
  // them while this one builds the rows.
  constexpr std::size_t kCountsApartFrom = 64 * 1024;
  SemanticFileDiff out;
  out.path = std::string(path);
  carry_contents(out, old_given, new_given);
  // The rows' lines are read from the diff's own copy of the texts.
  out.texts = hold_texts(old_given, new_given);
  // From here on the views refer to the texts held by out, not to the caller's arguments.
  const std::string_view old_text = out.texts->old_text, new_text = out.texts->new_text;
  LineCounts counts;
  // The two tasks read the same texts but write to different objects, so they can run at the same
  // time. The counts are read only after both branches have joined again.
  auto rows = [&] { out.aligned_lines = fallback_aligned_lines(old_text, new_text); };
  auto count = [&] { counts = count_changed_lines(old_text, new_text); };
  if (old_text.size() + new_text.size() >= kCountsApartFrom) {
    run_side_by_side(rows, count);
  } else {
    count();
    rows();
  }
  out.additions = counts.additions;
  out.deletions = counts.deletions;
  out.diff_mode = "token";
  return out;
}

std::string render_unified_diff(std::string_view old_text, std::string_view new_text, std::uint32_t context,
                                std::string_view old_name, std::string_view new_name, LineCounts* counts) {
  auto d = diff_lines(old_text, new_text);
  // Filled in before the early return, so the caller gets zero counts for equal texts too.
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
  // The counts come out of the same diff that makes the text, so the two agree and the search runs
  // once.
  LineCounts counts;
  out.diff = render_unified_diff(old_text, new_text, context, fmt::format("a/{}", path), fmt::format("b/{}", path),
                                 &counts);
  out.additions = counts.additions;
  out.deletions = counts.deletions;
  return out;
}

}  // namespace quaverlin::semantic_diff
