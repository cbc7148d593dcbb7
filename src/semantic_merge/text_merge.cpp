#include "semantic_merge/text_merge.hpp"

#include <algorithm>
#include <limits>

#include <git2.h>

#include "environment/git_library.hpp"

namespace quaverlin::semantic_merge {

namespace {

// The longest run of one marker character at the start of a line.
std::size_t longest_marker_run(std::string_view text) {
  std::size_t longest = 0;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == '<' || c == '|' || c == '=' || c == '>') {
      const std::size_t end = std::min(text.find_first_not_of(c, at), text.size());
      longest = std::max(longest, end - at);
      at = end;
    }
    const auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return longest;
}

}  // namespace

std::size_t conflict_marker_size(std::string_view base, std::string_view ours, std::string_view theirs) {
  const std::size_t longest =
      std::max({longest_marker_run(base), longest_marker_run(ours), longest_marker_run(theirs)});
  return longest >= kStandardMarkerSize ? longest + 1 : kStandardMarkerSize;
}

ConflictMarkerLines conflict_marker_lines(std::size_t marker_size) {
  return {std::string(marker_size, '<') + " ours", std::string(marker_size, '|') + " base",
          std::string(marker_size, '='), std::string(marker_size, '>') + " theirs"};
}

std::string whole_file_conflict_block(std::string_view base, std::string_view ours, std::string_view theirs) {
  const auto markers = conflict_marker_lines(conflict_marker_size(base, ours, theirs));
  std::string block = markers.ours + "\n";
  auto section = [&block](std::string_view text) {
    block += text;
    if (!text.empty() && text.back() != '\n') block += '\n';
  };
  section(ours);
  block += markers.base + "\n";
  section(base);
  block += markers.separator + "\n";
  section(theirs);
  block += markers.theirs + "\n";
  return block;
}

// git's own line merge (the xdiff engine that `git merge-file` runs), so a
// clean merge here is byte for byte what git writes.
TextMergeResult text_merge_three_way(std::string_view base, std::string_view ours, std::string_view theirs) {
  environment::ensure_git_library();
  const std::size_t marker_size = conflict_marker_size(base, ours, theirs);
  constexpr std::size_t kLibraryMarkerLimit = std::numeric_limits<unsigned short>::max();
  git_merge_file_input ancestor = GIT_MERGE_FILE_INPUT_INIT;
  ancestor.ptr = base.data();
  ancestor.size = base.size();
  git_merge_file_input mine = GIT_MERGE_FILE_INPUT_INIT;
  mine.ptr = ours.data();
  mine.size = ours.size();
  git_merge_file_input other = GIT_MERGE_FILE_INPUT_INIT;
  other.ptr = theirs.data();
  other.size = theirs.size();
  git_merge_file_options options = GIT_MERGE_FILE_OPTIONS_INIT;
  options.ancestor_label = "base";
  options.our_label = "ours";
  options.their_label = "theirs";
  options.flags = GIT_MERGE_FILE_STYLE_DIFF3;
  options.marker_size = static_cast<unsigned short>(std::min(marker_size, kLibraryMarkerLimit));
  git_merge_file_result result{};
  if (git_merge_file(&result, &ancestor, &mine, &other, &options) != 0) {
    // Only an allocation failure gets here (content checks ran before):
    // one whole-file block keeps every side for the user.
    return {whole_file_conflict_block(base, ours, theirs), false, marker_size};
  }
  TextMergeResult out{std::string(result.ptr ? result.ptr : "", result.len), result.automergeable != 0, marker_size};
  git_merge_file_result_free(&result);
  // Markers too long for the library could be a version's own lines; a
  // clean merge wrote none.
  if (!out.clean && marker_size > kLibraryMarkerLimit) out.text = whole_file_conflict_block(base, ours, theirs);
  return out;
}

}  // namespace quaverlin::semantic_merge
