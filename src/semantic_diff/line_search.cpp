#include "semantic_diff/line_search.hpp"

#include <algorithm>
#include <optional>

#include "semantic_diff/text_positions.hpp"

namespace quaverlin::semantic_diff {

namespace {

// A line's cover summed range by range: for a line that starts before the
// sweep's position (line starts out of order).
float slow_cover(std::uint64_t s, std::uint64_t e, const std::vector<ByteRange>& ranges, std::size_t content) {
  std::uint64_t covered = 0;
  for (auto [a, b] : ranges) {
    const std::uint64_t lo = std::max<std::uint64_t>(a, s), hi = std::min<std::uint64_t>(b, e);
    if (lo < hi) covered += hi - lo;
  }
  return static_cast<float>(static_cast<std::uint32_t>(covered)) / static_cast<float>(content);
}

}  // namespace

std::vector<float> line_coverage_ratios(std::size_t first, std::size_t end, const std::vector<std::string_view>& lines,
                                        const std::vector<std::uint32_t>& starts,
                                        const std::vector<ByteRange>& ranges) {
  std::vector<float> out;
  if (end <= first) return out;
  out.reserve(end - first);
  // The cover is a step function that changes only at range ends: one
  // sweep over the ends in order, and over the line bounds (which ascend),
  // gives each line's sum of overlaps without a count per byte.
  std::vector<std::pair<std::uint64_t, int>> ends;
  ends.reserve(2 * ranges.size());
  for (auto [s, e] : ranges) {
    if (s >= e) continue;
    ends.emplace_back(s, 1);
    ends.emplace_back(e, -1);
  }
  std::ranges::sort(ends);
  std::size_t next = 0;
  std::int64_t cover = 0;
  std::uint64_t at = 0, covered_before_at = 0;  // sum of cover over bytes [0, at)
  auto covered_before = [&](std::uint64_t x) {
    for (; next < ends.size() && ends[next].first <= x; ++next) {
      covered_before_at += static_cast<std::uint64_t>(cover) * (ends[next].first - at);
      at = ends[next].first;
      cover += ends[next].second;
    }
    return covered_before_at + static_cast<std::uint64_t>(cover) * (x - at);
  };
  for (std::size_t i = first; i < end; ++i) {
    std::string_view line = i < lines.size() ? lines[i] : std::string_view();
    auto t = trim_text(line).size();
    std::uint64_t s = i < starts.size() ? starts[i] : 0;
    std::uint64_t e = (i + 1 < starts.size()) ? (starts[i + 1] > 0 ? starts[i + 1] - 1 : 0) : s + line.size();
    if (t == 0 || e <= s || s < at) {
      out.push_back(t == 0 || e <= s ? 0.0f : slow_cover(s, e, ranges, t));
      continue;
    }
    const std::uint64_t before = covered_before(s);
    const std::uint64_t covered = covered_before(e) - before;
    out.push_back(static_cast<float>(static_cast<std::uint32_t>(covered)) / static_cast<float>(t));
  }
  return out;
}

NearestLine nearest_same_text_line(const std::vector<std::uint32_t>& candidates,
                                   const std::unordered_set<std::uint32_t>& claimed, std::uint32_t i,
                                   std::size_t old_count, std::size_t new_count, NearestLine best) {
  for (auto j : candidates) {
    if (claimed.contains(j)) continue;
    auto d = line_distance(i, old_count, j, new_count);
    if (d < best.distance) best = {d, j, true};
  }
  return best;
}

std::optional<std::uint32_t> take_nearest_line(std::vector<std::uint32_t>& c, std::uint32_t i, std::size_t old_count,
                                               std::size_t new_count) {
  if (c.empty()) return std::nullopt;
  auto target = relative_position(i, old_count);
  auto pos = [&](std::uint32_t j) { return relative_position(j, new_count); };
  // First candidate at or after the target position: the closest on the
  // right, and the lowest index among its equals.
  auto right = std::lower_bound(c.begin(), c.end(), target, [&](std::uint32_t j, std::uint64_t t) { return pos(j) < t; });
  std::optional<std::size_t> best;
  std::uint64_t best_d = UINT64_MAX;
  if (right != c.begin()) {
    // The closest on the left, moved to the lowest index of equal position.
    auto left = right - 1;
    auto p = pos(*left);
    while (left != c.begin() && pos(*(left - 1)) == p) --left;
    best = static_cast<std::size_t>(left - c.begin());
    best_d = target - p;
  }
  if (right != c.end()) {
    auto d = pos(*right) - target;
    if (d < best_d) best = static_cast<std::size_t>(right - c.begin());
  }
  auto j = c[*best];
  c.erase(c.begin() + static_cast<std::ptrdiff_t>(*best));
  return j;
}

}  // namespace quaverlin::semantic_diff
