#pragma once
// Pairing old lines with new lines on the syntax path and walking both texts
// into side-by-side rows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "semantic_diff/parse.hpp"
#include "semantic_diff/records.hpp"

namespace quaverlin::semantic_diff {

struct SideLines {
  std::string_view text;
  SideParse parse;
  std::vector<std::string_view> lines;   // split at LF, CR kept, last empty piece kept
  std::vector<std::uint32_t> starts;
  std::vector<bool> unchanged;
  // Per line, the name of the attribute its first character stands in
  // (see attribute_names_at_line_starts), when found for every line ahead
  // of the pairing; else the pairing asks for the lines it needs.
  std::optional<std::vector<std::optional<std::string>>> attributes;
};

// Finds both sides' `attributes` for every line, each piece of each side's
// parse on a thread of its own. For long texts, where it can run while the
// trees are matched: the pairing then asks nothing.
void find_line_attributes(SideLines& old_side, SideLines& new_side);

using LinePair = std::pair<std::uint32_t, std::uint32_t>;  // (old line index, new line index)

struct AlignedRows {
  std::vector<AlignedLinePair> rows;
  std::vector<LinePair> reordered;  // by old line
};

// Pairs the lines and walks them into rows. `kept_lines` are the lines a
// line diff keeps (ascending on both sides): they are the unchanged rows,
// and every other pairing falls between them.
//
// In two steps, so that the first can run while the caller still marks
// the lines' `unchanged` flags: `pair_by_text_and_name` reads the lines,
// their starts and parses and the kept lines only; `align` reads the flags
// too. The sides and lists are held by reference and must outlive it.
class LinePairing {
 public:
  LinePairing(const SideLines& old_side, const SideLines& new_side, const std::vector<LinePair>& leaf_anchors,
              const std::vector<LinePair>& kept_lines);
  ~LinePairing();
  LinePairing(const LinePairing&) = delete;
  LinePairing& operator=(const LinePairing&) = delete;

  void pair_by_text_and_name();
  // Once the step above has run; the rows go into `room` (see room_for_rows).
  AlignedRows align(std::vector<AlignedLinePair> room = {});

 private:
  class Pairer;
  std::unique_ptr<Pairer> pairer_;
};

// Room for the rows of sides of these many lines, each of its pages
// touched once: a long file's rows take megabytes, whose first touch costs
// a fault per page. Made beside other work, it spares the walk those.
std::vector<AlignedLinePair> room_for_rows(std::size_t old_lines, std::size_t new_lines);

// The rows agree with the line diff: a row is context exactly when it holds
// one kept line pair. A paired row of equal lines the line diff did not keep
// becomes a deletion and an addition, a one-sided context row a deletion or
// an addition, and a modified row whose lines differ in spacing alone says so.
void agree_with_kept_lines(std::vector<AlignedLinePair>& rows, const std::vector<LinePair>& kept_lines);

}  // namespace quaverlin::semantic_diff
