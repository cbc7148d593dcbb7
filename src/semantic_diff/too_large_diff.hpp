#pragma once
// How large a file's sides may be for a diff drawn in the window, and the
// answer a diff view gets about a file past that: every view that diffs a
// file for the window (the worktree's, a checkpoint's, the history's, the
// comparison with the base) refuses the same files with the same answer.

#include <cstdint>
#include <string_view>

#include "json/value.hpp"
#include "records/json_text.hpp"

namespace quaverlin::semantic_diff {

// A side larger than this is not diffed for the window: its diff would reach
// the front end as one reply of twice its size and more.
inline constexpr std::uint64_t kLargestDiffedSide = 16 * 1024 * 1024;

// Whether either side is past kLargestDiffedSide.
[[nodiscard]] constexpr bool too_large_to_diff(std::uint64_t old_size, std::uint64_t new_size) {
  return old_size > kLargestDiffedSide || new_size > kLargestDiffedSide;
}

// The answer of a file diff with a side larger than `limit` bytes:
// {"isTooLarge": true, "filePath", "oldSize", "newSize", "sizeLimit"}.
json::Value too_large_diff_value(std::string_view shown, std::uint64_t old_size, std::uint64_t new_size,
                                 std::uint64_t limit);
// The same answer as JSON text.
records::JsonText too_large_diff_reply(std::string_view shown, std::uint64_t old_size, std::uint64_t new_size,
                                       std::uint64_t limit);

}  // namespace quaverlin::semantic_diff
