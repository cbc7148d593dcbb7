#pragma once
// Steps shared by the line classification: how much of each line a set of
// byte ranges covers, and the search for the nearest unclaimed counterpart
// of a line by relative position.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "semantic_diff/records.hpp"

namespace quaverlin::semantic_diff {

// Coverage of lines [first, end): the bytes of the ranges overlapping each
// line's span (summed over ranges, so overlaps count twice) divided by the
// byte length of the trimmed line; 0 for a blank line or a line beyond the
// lists. Linear in text and ranges.
std::vector<float> line_coverage_ratios(std::size_t first, std::size_t end, const std::vector<std::string_view>& lines,
                                        const std::vector<std::uint32_t>& starts,
                                        const std::vector<ByteRange>& ranges);

// Relative position of line i of a side of n lines, in per mille.
inline std::uint64_t relative_position(std::uint64_t i, std::uint64_t n) { return i * 1000 / (n == 0 ? 1 : n); }
inline std::uint64_t line_distance(std::uint64_t i, std::uint64_t old_count, std::uint64_t j, std::uint64_t new_count) {
  auto a = relative_position(j, new_count), b = relative_position(i, old_count);
  return a > b ? a - b : b - a;
}

struct NearestLine {
  std::uint64_t distance = UINT64_MAX;
  std::uint32_t line = 0;
  bool found = false;
};

// The candidate j (in list order) not in `claimed` closest to old line i; a
// later candidate wins only when strictly closer.
NearestLine nearest_same_text_line(const std::vector<std::uint32_t>& candidates,
                                   const std::unordered_set<std::uint32_t>& claimed, std::uint32_t i,
                                   std::size_t old_count, std::size_t new_count, NearestLine best = {});

// The same over a sorted candidate list, faster: the chosen candidate is
// erased from the list (it becomes claimed). Equal results to the scan above
// when the list holds exactly the unclaimed candidates in ascending order.
std::optional<std::uint32_t> take_nearest_line(std::vector<std::uint32_t>& sorted_candidates, std::uint32_t i,
                                               std::size_t old_count, std::size_t new_count);

}  // namespace quaverlin::semantic_diff
