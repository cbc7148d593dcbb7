#pragma once
// The line-based three-way merge in the manner of diff3: the merged text
// when nothing conflicts, otherwise the whole text with conflict blocks that
// carry the base section between ours and theirs (7-character markers).
#include <string>
#include <string_view>

namespace quaverlin::semantic_merge {

struct TextMergeResult {
  std::string text;
  bool clean = true;
};

TextMergeResult text_merge_three_way(std::string_view base, std::string_view ours, std::string_view theirs);

}  // namespace quaverlin::semantic_merge
