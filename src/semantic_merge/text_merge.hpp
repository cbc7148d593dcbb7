#pragma once
// The line-based three-way merge in the manner of diff3: the merged text
// when nothing conflicts, otherwise the whole text with conflict blocks that
// carry the base section between ours and theirs (7-character markers).
#include <string>
#include <string_view>

namespace quaverlin::semantic_merge {

// The marker lines this merge writes around a conflict block, without their
// line end: a line of a file that merely starts like one is no marker.
inline constexpr std::string_view kOursMarkerLine = "<<<<<<< ours";
inline constexpr std::string_view kBaseMarkerLine = "||||||| base";
inline constexpr std::string_view kSeparatorLine = "=======";
inline constexpr std::string_view kTheirsMarkerLine = ">>>>>>> theirs";

struct TextMergeResult {
  std::string text;
  bool clean = true;
};

TextMergeResult text_merge_three_way(std::string_view base, std::string_view ours, std::string_view theirs);

// The three whole versions as one conflict block, for a merge whose result
// cannot be trusted anywhere in particular.
std::string whole_file_conflict_block(std::string_view base, std::string_view ours, std::string_view theirs);

}  // namespace quaverlin::semantic_merge
