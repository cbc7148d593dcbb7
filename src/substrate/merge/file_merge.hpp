#pragma once
// The three-way merge of one file. The outcomes that need no merge are
// decided here; the rest go to the git library's line merge (a syntax-aware
// merge takes its place later behind the same signature).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::substrate::merge {

struct FileMergeResult {
  std::string description;
  std::optional<std::string> merged;  // absent: the file is gone
  bool clean = true;
  std::uint8_t structural_case = 0;
};

FileMergeResult merge_file_three_way(std::string_view path, const std::optional<std::string>& base,
                                     const std::optional<std::string>& ours, const std::optional<std::string>& theirs);

}  // namespace quaverlin::substrate::merge
