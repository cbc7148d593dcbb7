#pragma once
// The top-level classes of a Python text whose bodies a diff may cut
// between members, told from the lines where items begin (no parse): a
// long class with one method edited then costs a parse of that method and
// of the class's first and last members, not of the whole class.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace quaverlin::semantic_diff {

struct ClassBody {
  std::uint32_t line = 0;      // the `class` line, which ends with its ':'
  std::uint32_t end_line = 0;  // the first line after the class (the next top-level item, or the text's end)
  std::uint32_t indent = 0;    // the column of its members
  // The lines where a member begins at that column, ascending; the first
  // holds the class's first statement, the last its last member. A body
  // is cut only at the ones between.
  std::vector<std::uint32_t> members;
  // The end of the lines always parsed with the `class` line: that line
  // alone where the first statement follows it at once, else up to the
  // second member (a comment or a blank line between may belong to the
  // class rather than to its body).
  std::uint32_t head_end = 0;

  // Whether the body may be cut before `row`: a member other than the first.
  [[nodiscard]] bool cuts_before(std::uint32_t row) const;
};

// The classes of `text` (line starts `starts`, item columns as
// item_columns gives them) whose bodies can be cut: a `class` line at the
// margin that ends with ':', members at one column inside, at least three
// of them, no comment line right above a member or at the class's end (a
// comment there may belong to the item on either side of it). `top_cut`
// tells where a top-level stretch may begin, which ends a class.
std::vector<ClassBody> cuttable_class_bodies(std::string_view text, const std::vector<std::uint32_t>& starts,
                                             const std::vector<std::uint32_t>& columns,
                                             const std::function<bool(std::uint32_t)>& top_cut);

// Per line, the index of the class whose lines [line, end_line) hold it, or
// -1.
std::vector<std::int32_t> class_of_lines(const std::vector<ClassBody>& classes, std::uint32_t line_count);

}  // namespace quaverlin::semantic_diff
