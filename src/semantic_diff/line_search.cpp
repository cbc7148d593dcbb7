#include "semantic_diff/line_search.hpp"

#include <algorithm>
#include <optional>

#include "semantic_diff/text_positions.hpp"

namespace quaverlin::semantic_diff {

std::vector<float> line_coverage_ratios(std::size_t first, std::size_t end, const std::vector<std::string_view>& lines,
                                        const std::vector<std::uint32_t>& starts,
                                        const std::vector<ByteRange>& ranges) {
  std::vector<float> out;
  if (end <= first) return out;
  out.reserve(end - first);
  // Per-byte cover counts as a difference array, then prefix sums, so each
  // line's sum of overlaps is one subtraction.
  std::uint64_t limit = 0;
  for (std::size_t i = first; i < end; ++i) {
    std::uint64_t s = i < starts.size() ? starts[i] : 0;
    std::uint64_t len = i < lines.size() ? lines[i].size() : 0;
    limit = std::max(limit, s + len + 1);
  }
  std::vector<std::int64_t> diff(limit + 1, 0);
  for (auto [s, e] : ranges) {
    std::uint64_t a = std::min<std::uint64_t>(s, limit), b = std::min<std::uint64_t>(e, limit);
    if (a >= b) continue;
    diff[a] += 1;
    diff[b] -= 1;
  }
  std::vector<std::uint64_t> covered_before(limit + 1, 0);  // sum of cover over bytes [0, x)
  std::int64_t cover = 0;
  for (std::uint64_t x = 0; x < limit; ++x) {
    cover += diff[x];
    covered_before[x + 1] = covered_before[x] + static_cast<std::uint64_t>(cover);
  }
  for (std::size_t i = first; i < end; ++i) {
    std::string_view line = i < lines.size() ? lines[i] : std::string_view();
    auto t = trim_text(line).size();
    if (t == 0) {
      out.push_back(0.0f);
      continue;
    }
    std::uint64_t s = i < starts.size() ? starts[i] : 0;
    std::uint64_t e = (i + 1 < starts.size()) ? (starts[i + 1] > 0 ? starts[i + 1] - 1 : 0) : s + line.size();
    std::uint64_t covered = e > s ? covered_before[std::min(e, limit)] - covered_before[std::min(s, limit)] : 0;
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
