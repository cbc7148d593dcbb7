/*
 * Builds the report in one string: a header with counts, then moves, modified rows, added blocks
 * and deleted blocks, each section written only when it has entries. The header counts rows, while
 * the blocks are runs of line numbers, so +5 may be listed as two blocks. Long sections other than
 * moves end with a count of what was left out.
 */
#include "semantic_diff/summary.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "semantic_diff/text_positions.hpp"

namespace quaverlin::semantic_diff {
namespace {

// Limits are in bytes, and the cut steps back to a character boundary so that no UTF-8 sequence is
// split: if a two-byte character fills bytes 76 and 77, counted from 0, the cut falls from 77 to
// 76. The ellipsis comes on top.
std::string shorten(std::string_view content) {
  auto t = trim_text(content);
  if (t.size() <= 77) return std::string(t);
  std::size_t cut = 77;
  while (cut > 0 && !is_char_boundary(t, cut)) --cut;
  return fmt::format("{}…", t.substr(0, cut));
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::uint32_t>> collect_line_blocks(const std::vector<AlignedLinePair>& rows,
                                                                         std::string_view kind, LineSide side) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> open;
  for (const auto& row : rows) {
    const auto& line = side == LineSide::old_side ? row.old_line : row.new_line;
    // A row of another kind, or one without a line on this side, ends the open block even if the
    // line numbers continue after it.
    if (row.kind != kind || !line) {
      if (open) blocks.push_back(*open);
      open.reset();
      continue;
    }
    if (open && line->line_num == open->second + 1) {
      open->second = line->line_num;
      continue;
    }
    if (open) blocks.push_back(*open);
    open = std::make_pair(line->line_num, line->line_num);
  }
  if (open) blocks.push_back(*open);
  return blocks;
}

std::string format_semantic_diff_summary(const SemanticFileDiff& diff) {
  std::size_t added = 0, deleted = 0;
  std::vector<const AlignedLinePair*> modified;
  for (const auto& row : diff.aligned_lines) {
    if (row.kind == "added") ++added;
    else if (row.kind == "deleted") ++deleted;
    else if (row.kind == "modified") modified.push_back(&row);
  }
  std::string out = fmt::format("=== {} ===\nStats: +{} / -{} / ~{}  (moves: {})\nEngine: {}\n\n", diff.path, added,
                                deleted, modified.size(), diff.moves.size(), diff.diff_mode);
  if (!diff.moves.empty()) {
    out += "Moves:\n";
    for (const auto& m : diff.moves) {
      // A block kept its content when no row of it is modified and the lines
      // it left read as the lines it joined (blank lines aside).
      bool edited = false;
      std::vector<std::string_view> left, joined;
      for (const auto& row : diff.aligned_lines) {
        if (row.move_id != m.move_id) continue;
        edited = edited || row.kind == "modified";
        auto blank = [](std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; };
        if (row.old_line && !blank(row.old_line->content)) left.push_back(row.old_line->content);
        if (row.new_line && !blank(row.new_line->content)) joined.push_back(row.new_line->content);
      }
      // Lines are compared whole and in row order, so a block that was only indented anew counts
      // as edited.
      edited = edited || left != joined;
      out += fmt::format("  • old L{}-{} → new L{}-{}: {} ({})\n", m.old_line_start, m.old_line_end, m.new_line_start,
                         m.new_line_end, m.description, edited ? "moved and edited" : "content unchanged");
    }
    out += "\n";
  }
  if (!modified.empty()) {
    out += "Modifications (content changed within a matched element):\n";
    for (std::size_t k = 0; k < modified.size() && k < 50; ++k) {
      const auto& r = *modified[k];
      // A modified row that lacks one side still prints both lines, with number 0 and empty text
      // for the side it lacks.
      out += fmt::format("  • L{}: {}\n", r.old_line ? r.old_line->line_num : 0,
                         r.old_line ? shorten(r.old_line->content) : "");
      out += fmt::format("        → L{}: {}\n", r.new_line ? r.new_line->line_num : 0,
                         r.new_line ? shorten(r.new_line->content) : "");
    }
    if (modified.size() > 50) out += fmt::format("  ... and {} more modifications\n", modified.size() - 50);
    out += "\n";
  }
  // Returns whether a section was written, which the closing "No semantic changes" test needs from
  // both calls.
  auto write_blocks = [&](const char* title, const char* side, const char* more, LineSide s, const char* kind) {
    auto blocks = collect_line_blocks(diff.aligned_lines, kind, s);
    if (blocks.empty()) return false;
    out += title;
    for (std::size_t k = 0; k < blocks.size() && k < 30; ++k)
      out += fmt::format("  • {} L{}-{}\n", side, blocks[k].first, blocks[k].second);
    if (blocks.size() > 30) out += fmt::format("  ... and {} more {}\n", blocks.size() - 30, more);
    out += "\n";
    return true;
  };
  bool any_added = write_blocks("Added blocks:\n", "new", "added blocks", LineSide::new_side, "added");
  bool any_deleted = write_blocks("Deleted blocks:\n", "old", "deleted blocks", LineSide::old_side, "deleted");
  if (diff.moves.empty() && modified.empty() && !any_added && !any_deleted) out += "No semantic changes detected.\n";
  return out;
}

}  // namespace quaverlin::semantic_diff
