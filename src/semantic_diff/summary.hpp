#pragma once
// A short plain-text report of one semantic file diff.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "semantic_diff/records.hpp"

namespace quaverlin::semantic_diff {

std::string format_semantic_diff_summary(const SemanticFileDiff& diff);

enum class LineSide { old_side, new_side };
// Runs of consecutive line numbers of the rows of `kind` on `side`.
std::vector<std::pair<std::uint32_t, std::uint32_t>> collect_line_blocks(const std::vector<AlignedLinePair>& rows,
                                                                         std::string_view kind, LineSide side);

}  // namespace quaverlin::semantic_diff
