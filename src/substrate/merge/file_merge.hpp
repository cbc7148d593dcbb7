#pragma once
// The three-way merge of one file, as the substrate keeps it: the semantic
// merge's description, merged content (for a conflict: the text with its
// conflict blocks, when there is one), clean flag and a one-byte case code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::substrate::merge {

// Case codes 0 to 9 are the structural cases of the semantic merge; a
// content merge has none and is coded by its result.
inline constexpr std::uint8_t kContentMergedClean = 10;
inline constexpr std::uint8_t kContentMergeConflicted = 11;

struct FileMergeResult {
  std::string description;
  std::optional<std::string> merged;  // absent: the file is gone
  bool clean = true;
  std::uint8_t structural_case = 0;
};

FileMergeResult merge_file_three_way(std::string_view path, const std::optional<std::string>& base,
                                     const std::optional<std::string>& ours, const std::optional<std::string>& theirs);

}  // namespace quaverlin::substrate::merge
