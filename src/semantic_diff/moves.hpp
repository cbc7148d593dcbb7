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
  SyntaxNodeId old_node = kNoNode;
};

std::vector<MovedBlock> collect_moved_blocks(const std::vector<EditStep>& script, const NodeMatching& matching,
                                             const SyntaxTree& old_tree, const SyntaxTree& new_tree,
                                             std::string_view old_text);

// Two siblings swapped can be read either way: the line diff keeps one in
// place and shows the other going and coming. A block whose lines it keeps
// on both sides is replaced by its paired siblings whose lines it shows
// going and coming, so the move sits where the lines changed; in the
// script, the move of the block's node gives way to the moves of those
// siblings, so that the move operations name the code the moves show.
std::vector<MovedBlock> move_blocks_the_line_diff_moves(const std::vector<MovedBlock>& blocks, const NodeMatching& m,
                                                        const SyntaxTree& old_tree, const SyntaxTree& new_tree,
                                                        std::string_view old_text, std::string_view new_text,
                                                        const std::vector<LinePair>& kept_lines,
                                                        std::vector<EditStep>& script);

// Marks the rows and returns the moves: moved blocks first (ids 0..), then
// the reordered declarations.
std::vector<MoveInfo> attach_moves(const std::vector<MovedBlock>& blocks, const std::vector<LinePair>& reordered,
                                   const std::vector<DiffOperation>& operations, std::vector<AlignedLinePair>& rows,
                                   std::string_view old_text, std::string_view new_text, const SideParse& old_parse,
                                   const SideParse& new_parse);

// Leaves out the move operations of the moved blocks that gave no move
// (ids are block positions): no operation says code moved that no row shows
// moving.
void drop_operations_of_unshown_blocks(std::vector<DiffOperation>& operations, const std::vector<MovedBlock>& blocks,
                                       const std::vector<MoveInfo>& moves);

// Leaves out the moves whose rows are all unchanged (a line diff keeps the
// block where it is, so nothing there reads as moved) and unmarks their rows.
void drop_moves_without_changed_rows(std::vector<MoveInfo>& moves, std::vector<AlignedLinePair>& rows);

inline constexpr std::uint16_t kMoveHues[8] = {210, 30, 150, 330, 90, 270, 60, 180};

}  // namespace quaverlin::semantic_diff
