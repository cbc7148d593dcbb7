#pragma once
// The line-based three-way merge in the manner of diff3: the merged text
// when nothing conflicts, otherwise the whole text with conflict blocks that
// carry the base section between ours and theirs.
#include <cstddef>
#include <string>
#include <string_view>

namespace quaverlin::semantic_merge {

// The length of the usual conflict markers.
inline constexpr std::size_t kStandardMarkerSize = 7;

// The length of the markers a merge of these three versions writes and
// reads back: the usual seven, or one more than the longest run of one of
// '<', '|', '=', '>' that begins a line of a version when that run is seven
// or longer. No line a version holds (a merge tool's test fixture, a
// heading's underline) is then ever taken for one of the merge's markers.
std::size_t conflict_marker_size(std::string_view base, std::string_view ours, std::string_view theirs);

// The marker lines a merge writes around a conflict block, without their
// line end: a line of a file that merely starts like one is no marker.
struct ConflictMarkerLines {
  std::string ours;       // "<<<<<<< ours"
  std::string base;       // "||||||| base"
  std::string separator;  // "======="
  std::string theirs;     // ">>>>>>> theirs"
};
ConflictMarkerLines conflict_marker_lines(std::size_t marker_size);

struct TextMergeResult {
  std::string text;
  bool clean = true;
  // The length of the markers in `text` (conflict_marker_size of the versions).
  std::size_t marker_size = kStandardMarkerSize;
};

TextMergeResult text_merge_three_way(std::string_view base, std::string_view ours, std::string_view theirs);

// The three whole versions as one conflict block, for a merge whose result
// cannot be trusted anywhere in particular, with the versions' markers.
std::string whole_file_conflict_block(std::string_view base, std::string_view ours, std::string_view theirs);

}  // namespace quaverlin::semantic_merge
