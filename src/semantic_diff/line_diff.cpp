/*
 * Turns texts into integer ids and two id sequences into an ordered list of runs. Both diffs write
 * into an OpSink, which joins adjacent runs and on take() puts removals before insertions in each
 * changed stretch, the order group_replacements looks for. The patience diff strips the common
 * ends, fixes its anchors and hands the gaps between them to Myers, while the plain diff hands
 * over the whole range. Runs must reach the sink from front to back, since its merging and
 * normalising work on neighbours.
 */
#include "semantic_diff/line_diff.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace quaverlin::semantic_diff {

// Longest increasing run in O(n log n): tails[l] is the pair with the smallest b position so far
// that ends a run of l + 1 pairs, and prev links a pair to its predecessor. For b positions 2, 0,
// 1 the tails go [0], [1], [1, 2], and walking back from pair 2 gives b positions 0, 1.
std::vector<std::pair<std::size_t, std::size_t>> patience_anchors(
    const std::vector<std::pair<std::size_t, std::size_t>>& uniques) {
  std::vector<std::size_t> tails, prev(uniques.size(), SIZE_MAX);
  for (std::size_t u = 0; u < uniques.size(); ++u) {
    auto pos = std::lower_bound(tails.begin(), tails.end(), uniques[u].second,
                                [&](std::size_t t, std::size_t value) { return uniques[t].second < value; });
    // Read before the push below, which may invalidate pos.
    if (pos != tails.begin()) prev[u] = *(pos - 1);
    if (pos == tails.end()) tails.push_back(u);
    else *pos = u;
  }
  std::vector<std::pair<std::size_t, std::size_t>> anchors;
  for (std::size_t u = tails.empty() ? SIZE_MAX : tails.back(); u != SIZE_MAX; u = prev[u]) anchors.push_back(uniques[u]);
  std::reverse(anchors.begin(), anchors.end());
  return anchors;
}
namespace {

// Collects single steps into runs, merging neighbours of one tag.
class OpSink {
 public:
  void emit(DiffTag tag, std::size_t old_index, std::size_t old_len, std::size_t new_index, std::size_t new_len) {
    if (old_len == 0 && new_len == 0) return;
    // Joined only if both sides continue without a gap, so consecutive one-element anchors become
    // one equal run.
    if (!ops_.empty() && ops_.back().tag == tag && ops_.back().old_index + ops_.back().old_len == old_index &&
        ops_.back().new_index + ops_.back().new_len == new_index) {
      ops_.back().old_len += old_len;
      ops_.back().new_len += new_len;
      return;
    }
    ops_.push_back({tag, old_index, old_len, new_index, new_len});
  }
  void equal(std::size_t o, std::size_t n, std::size_t len) { emit(DiffTag::equal, o, len, n, len); }
  // A changed stretch: its removals, then its insertions.
  void change(std::size_t o, std::size_t olen, std::size_t n, std::size_t nlen) {
    emit(DiffTag::remove, o, olen, n, 0);
    emit(DiffTag::insert, o + olen, 0, n, nlen);
  }
  std::vector<DiffOp> take() { return normalise(std::move(ops_)); }

 private:
  // Inside each stretch between equal runs, all removals first, then all
  // insertions, each as one run.
  static std::vector<DiffOp> normalise(std::vector<DiffOp> ops) {
    std::vector<DiffOp> out;
    std::size_t i = 0;
    while (i < ops.size()) {
      if (ops[i].tag == DiffTag::equal) {
        out.push_back(ops[i++]);
        continue;
      }
      // Summing the lengths works because the runs are contiguous. From old 4, new 7, the steps
      // remove 1, insert 1, remove 1 become a removal of old [4, 6) and an insertion of new [7, 8)
      // at old 6.
      std::size_t o = ops[i].old_index, n = ops[i].new_index, olen = 0, nlen = 0;
      while (i < ops.size() && ops[i].tag != DiffTag::equal) {
        olen += ops[i].old_len;
        nlen += ops[i].new_len;
        ++i;
      }
      if (olen) out.push_back({DiffTag::remove, o, olen, n, 0});
      if (nlen) out.push_back({DiffTag::insert, o + olen, 0, n, nlen});
    }
    return out;
  }
  std::vector<DiffOp> ops_;
};

struct Range {
  std::size_t a0, a1, b0, b1;
};

class Myers {
 public:
  Myers(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, std::uint64_t budget, OpSink& sink)
      : a_(a), b_(b), budget_(budget), sink_(sink) {}

  // Iterative divide and conquer: a stack of ranges to solve and runs to
  // emit, so deep splits never grow the call stack.
  void run(Range whole) {
    enum class Kind { solve, equal, change };
    struct Task {
      Kind kind;
      Range r;
    };
    std::vector<Task> stack{{Kind::solve, whole}};
    while (!stack.empty()) {
      Task t = stack.back();
      stack.pop_back();
      if (t.kind == Kind::equal) {
        sink_.equal(t.r.a0, t.r.b0, t.r.a1 - t.r.a0);
        continue;
      }
      if (t.kind == Kind::change) {
        sink_.change(t.r.a0, t.r.a1 - t.r.a0, t.r.b0, t.r.b1 - t.r.b0);
        continue;
      }
      Range r = t.r;
      std::size_t pre = 0;
      while (r.a0 + pre < r.a1 && r.b0 + pre < r.b1 && a_[r.a0 + pre] == b_[r.b0 + pre]) ++pre;
      // The suffix stops where the prefix ended, so no element is counted twice: for [1, 1]
      // against [1] the prefix takes 1 and the suffix 0.
      std::size_t suf = 0;
      while (r.a1 - suf > r.a0 + pre && r.b1 - suf > r.b0 + pre && a_[r.a1 - suf - 1] == b_[r.b1 - suf - 1]) ++suf;
      Range inner{r.a0 + pre, r.a1 - suf, r.b0 + pre, r.b1 - suf};
      // Pushed in reverse order of emission.
      if (suf) stack.push_back({Kind::equal, {inner.a1, r.a1, inner.b1, r.b1}});
      Snake s{};
      // An empty side needs no search. work_ adds up over the whole run, so once it is past the
      // budget every stretch still on the stack becomes a plain change, though its common ends are
      // still trimmed first.
      if (inner.a0 == inner.a1 || inner.b0 == inner.b1 || work_ > budget_ || !middle_snake(inner, s)) {
        stack.push_back({Kind::change, inner});
      } else {
        // The right part goes in first and so comes out last: prefix, left part, snake, right
        // part, suffix is the order the sink sees.
        stack.push_back({Kind::solve, {s.x1, inner.a1, s.y1, inner.b1}});
        if (s.x1 > s.x0) stack.push_back({Kind::equal, {s.x0, s.x1, s.y0, s.y1}});
        stack.push_back({Kind::solve, {inner.a0, s.x0, inner.b0, s.y0}});
      }
      if (pre) stack.push_back({Kind::equal, {r.a0, inner.a0, r.b0, inner.b0}});
    }
  }

 private:
  struct Snake {
    std::size_t x0, y0, x1, y1;
  };

  // The middle snake of Myers' linear-space algorithm; false when the work
  // budget ran out during the search.
  bool middle_snake(const Range& r, Snake& out) {
    const auto n = static_cast<std::int64_t>(r.a1 - r.a0);
    const auto m = static_cast<std::int64_t>(r.b1 - r.b0);
    const std::int64_t delta = n - m;
    const bool odd = (delta & 1) != 0;
    // A script has at most n + m edits and each direction does half of them, rounded up.
    const std::int64_t max_d = (n + m + 1) / 2;
    const std::int64_t off = max_d + 1;
    // The extra slot at either end keeps k - 1 and k + 1 in range: n = 3, m = 2 gives max_d 3, off
    // 4 and 9 slots for diagonals -4 to 4.
    vf_.assign(static_cast<std::size_t>(2 * off + 1), 0);
    vb_.assign(static_cast<std::size_t>(2 * off + 1), 0);
    const std::uint32_t* a = a_.data() + r.a0;
    const std::uint32_t* b = b_.data() + r.b0;
    for (std::int64_t d = 0; d <= max_d; ++d) {
      // After d edits only diagonals of d's parity can be reached, so stepping by 2 leaves round d
      // - 1's values intact in the slots between, where this round reads them.
      for (std::int64_t k = -d; k <= d; k += 2) {
        // Comes down from diagonal k + 1 (an insertion, x stays) or across from k - 1 (a deletion,
        // x grows by one), whichever gets further. The outermost diagonals have just one neighbour
        // reached by the previous round.
        std::int64_t x = (k == -d || (k != d && vf_[k - 1 + off] < vf_[k + 1 + off])) ? vf_[k + 1 + off]
                                                                                       : vf_[k - 1 + off] + 1;
        std::int64_t y = x - k;
        const std::int64_t x0 = x, y0 = y;
        while (x < n && y < m && a[x] == b[y]) {
          ++x;
          ++y;
        }
        // The extra 1 charges for diagonals without a match too, so the budget also runs down on
        // sides with nothing in common.
        work_ += static_cast<std::uint64_t>(x - x0) + 1;
        vf_[k + off] = x;
        const std::int64_t kr = delta - k;
        // With an odd delta the paths meet in the forward half, against the backward values of
        // round d - 1, hence the narrower range. Backward x counts from the end, so a sum of at
        // least n means the two overlap on this diagonal.
        if (odd && kr >= -(d - 1) && kr <= d - 1 && vf_[k + off] + vb_[kr + off] >= n) {
          out = {r.a0 + static_cast<std::size_t>(x0), r.b0 + static_cast<std::size_t>(y0),
                 r.a0 + static_cast<std::size_t>(x), r.b0 + static_cast<std::size_t>(y)};
          return true;
        }
      }
      for (std::int64_t k = -d; k <= d; k += 2) {
        std::int64_t x = (k == -d || (k != d && vb_[k - 1 + off] < vb_[k + 1 + off])) ? vb_[k + 1 + off]
                                                                                       : vb_[k - 1 + off] + 1;
        std::int64_t y = x - k;
        const std::int64_t x0 = x, y0 = y;
        while (x < n && y < m && a[n - 1 - x] == b[m - 1 - y]) {
          ++x;
          ++y;
        }
        work_ += static_cast<std::uint64_t>(x - x0) + 1;
        vb_[k + off] = x;
        const std::int64_t kf = delta - k;
        if (!odd && kf >= -d && kf <= d && vf_[kf + off] + vb_[k + off] >= n) {
          // Backward distances are turned into positions from the front, which swaps start and
          // end. For [1] against [2] the empty snake at (1, 0) results, splitting the range into
          // one removal and one insertion.
          out = {r.a0 + static_cast<std::size_t>(n - x), r.b0 + static_cast<std::size_t>(m - y),
                 r.a0 + static_cast<std::size_t>(n - x0), r.b0 + static_cast<std::size_t>(m - y0)};
          return true;
        }
      }
      // Checked once per round, so the count can pass the budget by up to a round's work.
      if (work_ > budget_) return false;
    }
    return false;
  }

  const std::vector<std::uint32_t>& a_;
  const std::vector<std::uint32_t>& b_;
  std::uint64_t budget_;
  std::uint64_t work_ = 0;
  OpSink& sink_;
  std::vector<std::int64_t> vf_, vb_;
};

}  // namespace

std::vector<DiffOp> myers_diff(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                               std::uint64_t work_budget) {
  OpSink sink;
  Myers(a, b, work_budget, sink).run({0, a.size(), 0, b.size()});
  return sink.take();
}

std::vector<DiffOp> patience_diff(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                                  std::uint64_t work_budget) {
  OpSink sink;
  std::size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  std::size_t suf = 0;
  while (suf < a.size() - pre && suf < b.size() - pre && a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) ++suf;
  sink.equal(0, 0, pre);
  const std::size_t a1 = a.size() - suf, b1 = b.size() - suf;

  // Elements that occur exactly once in each side's middle part.
  struct Count {
    std::uint32_t in_a = 0, in_b = 0;
    std::size_t pos_a = 0, pos_b = 0;
  };
  std::unordered_map<std::uint32_t, Count> counts;
  for (std::size_t i = pre; i < a1; ++i) {
    // Makes an entry for every middle element of a, which is why the lookup by a[i] further down
    // needs no check for end().
    auto& c = counts[a[i]];
    ++c.in_a;
    c.pos_a = i;
  }
  for (std::size_t j = pre; j < b1; ++j) {
    auto it = counts.find(b[j]);
    if (it == counts.end()) continue;
    ++it->second.in_b;
    it->second.pos_b = j;
  }
  std::vector<std::pair<std::size_t, std::size_t>> uniques;  // (pos in a, pos in b), by pos in a
  // Walks a rather than the map, as patience_anchors needs its pairs ordered by position in a.
  for (std::size_t i = pre; i < a1; ++i) {
    auto it = counts.find(a[i]);
    if (it->second.in_a == 1 && it->second.in_b == 1) uniques.emplace_back(i, it->second.pos_b);
  }

  const auto anchors = patience_anchors(uniques);

  std::size_t i = pre, j = pre;
  // Diffs what lies between the last anchor and the next. Without anchors the one gap is the whole
  // middle. Each gap has a Myers of its own, whose work count starts at zero, so the budget
  // applies per gap.
  auto gap = [&](std::size_t ai, std::size_t bj) {
    if (ai == i && bj == j) return;
    Myers(a, b, work_budget, sink).run({i, ai, j, bj});
  };
  for (auto [ai, bj] : anchors) {
    gap(ai, bj);
    sink.equal(ai, bj, 1);
    i = ai + 1;
    j = bj + 1;
  }
  gap(a1, b1);
  sink.equal(a1, b1, suf);
  return sink.take();
}

std::vector<DiffOp> group_replacements(const std::vector<DiffOp>& ops) {
  std::vector<DiffOp> out;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].tag == DiffTag::remove && k + 1 < ops.size() && ops[k + 1].tag == DiffTag::insert) {
      // Removal {4, 2, 7, 0} and insertion {6, 0, 7, 3} become the replacement {4, 2, 7, 3}; the
      // extra ++k skips the insertion just used.
      out.push_back({DiffTag::replace, ops[k].old_index, ops[k].old_len, ops[k + 1].new_index, ops[k + 1].new_len});
      ++k;
    } else {
      out.push_back(ops[k]);
    }
  }
  return out;
}

// The size stays a power of two so that the mask can stand in for a modulo; a count of 100 takes
// 64 slots to 256. Slots are placed again by their stored hash without reading the texts, and as
// these are distinct, the first empty slot will do.
void Interner::make_room(std::size_t count) {
  // At most half full, so that a probe ends soon.
  std::size_t size = slots_.empty() ? 64 : slots_.size();
  while (size < 2 * count) size *= 2;
  if (size == slots_.size()) return;
  std::vector<Slot> grown(size);
  const std::size_t mask = size - 1;
  for (const Slot& slot : slots_) {
    if (slot.id_plus_one == 0) continue;
    std::size_t at = slot.hash & mask;
    while (grown[at].id_plus_one != 0) at = (at + 1) & mask;
    grown[at] = slot;
  }
  slots_ = std::move(grown);
}

std::uint32_t Interner::id(std::string_view text) {
  // Must come before probing: the loop below ends only at a match or an empty slot. With 64 slots
  // the 33rd text makes the table grow.
  if (slots_.size() < 2 * (texts_.size() + 1)) make_room(texts_.size() + 1);
  const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(text));
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    // Slots are never cleared, so an empty one proves the text is new. Only the view is stored, so
    // the characters must outlive the interner.
    if (slot.id_plus_one == 0) {
      slot = {static_cast<std::uint32_t>(texts_.size() + 1), hash};
      texts_.push_back(text);
      return slot.id_plus_one - 1;
    }
    // Different texts can share a hash, so the text decides; comparing hashes first avoids most
    // text comparisons.
    if (slot.hash == hash && texts_[slot.id_plus_one - 1] == text) return slot.id_plus_one - 1;
  }
}

std::vector<std::uint32_t> Interner::ids(const std::vector<std::string_view>& texts) {
  std::vector<std::uint32_t> out;
  out.reserve(texts.size());
  // Room for every text at once: growing the table as it fills moves
  // every line of a long file several times.
  make_room(texts_.size() + texts.size());
  texts_.reserve(texts_.size() + texts.size());
  for (auto t : texts) out.push_back(id(t));
  return out;
}

}  // namespace quaverlin::semantic_diff
