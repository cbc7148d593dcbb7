#include "semantic_merge/text_merge.hpp"

#include <git2.h>

#include "environment/git_library.hpp"

namespace quaverlin::semantic_merge {

std::string whole_file_conflict_block(std::string_view base, std::string_view ours, std::string_view theirs) {
  std::string block = std::string(kOursMarkerLine) + "\n";
  auto section = [&block](std::string_view text) {
    block += text;
    if (!text.empty() && text.back() != '\n') block += '\n';
  };
  section(ours);
  block += std::string(kBaseMarkerLine) + "\n";
  section(base);
  block += std::string(kSeparatorLine) + "\n";
  section(theirs);
  block += std::string(kTheirsMarkerLine) + "\n";
  return block;
}

// git's own line merge (the xdiff engine that `git merge-file` runs), so a
// clean merge here is byte for byte what git writes.
TextMergeResult text_merge_three_way(std::string_view base, std::string_view ours, std::string_view theirs) {
  environment::ensure_git_library();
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
  options.marker_size = 7;
  git_merge_file_result result{};
  if (git_merge_file(&result, &ancestor, &mine, &other, &options) != 0) {
    // Only an allocation failure gets here (content checks ran before):
    // one whole-file block keeps every side for the user.
    return {whole_file_conflict_block(base, ours, theirs), false};
  }
  TextMergeResult out{std::string(result.ptr ? result.ptr : "", result.len), result.automergeable != 0};
  git_merge_file_result_free(&result);
  return out;
}

}  // namespace quaverlin::semantic_merge
