#pragma once
// Moved code: blocks moved by the edit script and declarations reordered by
// the line pairing, as MoveInfo records with their rows marked.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "semantic_diff/edit_script.hpp"
#include "semantic_diff/line_pairing.hpp"

namespace quaverlin::semantic_diff {

// The name a line declares ("export default async function foo" gives foo).
std::optional<std::string> extract_declared_name(std::string_view line);

struct MovedBlock {
  ByteRange old_range;
  ByteRange new_range;
};

std::vector<MovedBlock> collect_moved_blocks(const std::vector<EditStep>& script, const NodeMatching& matching,
                                             const SyntaxTree& old_tree, const SyntaxTree& new_tree,
                                             std::string_view old_text);

// Marks the rows and returns the moves: moved blocks first (ids 0..), then
// the reordered declarations.
std::vector<MoveInfo> attach_moves(const std::vector<MovedBlock>& blocks, const std::vector<LinePair>& reordered,
                                   const std::vector<DiffOperation>& operations, std::vector<AlignedLinePair>& rows,
                                   std::string_view old_text, std::string_view new_text, const TSTree* old_parse,
                                   const TSTree* new_parse);

inline constexpr std::uint16_t kMoveHues[8] = {210, 30, 150, 330, 90, 270, 60, 180};

}  // namespace quaverlin::semantic_diff
