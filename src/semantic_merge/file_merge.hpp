#pragma once
// The three-way merge of one file: the cases that need no content merge
// (one side unchanged, both the same, added or deleted), the binary and
// non-UTF-8 refusals, and the content merge of both changed sides.
#include <optional>
#include <string>
#include <string_view>

#include "semantic_merge/merge_records.hpp"

namespace quaverlin::semantic_merge {

FileMergeOutcome merge_file_three_way(std::string_view path, const std::optional<std::string>& base,
                                      const std::optional<std::string>& ours, const std::optional<std::string>& theirs);

FileMergeOutcome semantic_three_way_merge(std::string_view path, std::string_view base, std::string_view ours,
                                          std::string_view theirs);

// A zero byte within the first 8,192 bytes.
bool looks_binary(std::string_view bytes);

}  // namespace quaverlin::semantic_merge
