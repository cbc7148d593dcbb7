#include "semantic_diff/class_bodies.hpp"

#include <algorithm>

#include "semantic_diff/top_level_lines.hpp"

namespace quaverlin::semantic_diff {
namespace {

std::string_view line_at(std::string_view text, const std::vector<std::uint32_t>& starts, std::uint32_t row) {
  const std::uint32_t begin = starts[row];
  std::uint32_t end = row + 1 < starts.size() ? starts[row + 1] - 1 : static_cast<std::uint32_t>(text.size());
  if (end > begin && text[end - 1] == '\r') --end;
  return text.substr(begin, end - begin);
}

std::string_view without_indent(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return line.substr(i);
}

bool at_margin(std::string_view line) { return !line.empty() && line[0] != ' ' && line[0] != '\t'; }
bool blank(std::string_view line) { return without_indent(line).empty(); }
bool comment(std::string_view line) { return without_indent(line).starts_with('#'); }

// The class's body, or nothing where it cannot be cut.
std::optional<ClassBody> body_of(std::string_view text, const std::vector<std::uint32_t>& starts,
                                 const std::vector<std::uint32_t>& columns, std::uint32_t line,
                                 std::uint32_t end_line) {
  std::string_view header = line_at(text, starts, line);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
  if (!header.starts_with("class ") || !header.ends_with(':')) return std::nullopt;
  ClassBody body{line, end_line, 0, {}};
  // The body's column is its first statement's.
  std::uint32_t row = line + 1;
  while (row < end_line && (blank(line_at(text, starts, row)) || comment(line_at(text, starts, row)))) ++row;
  if (row == end_line) return std::nullopt;
  const std::string_view first = line_at(text, starts, row);
  body.indent = static_cast<std::uint32_t>(first.size() - without_indent(first).size());
  if (body.indent == 0) return std::nullopt;
  // The last code line above each row: a member whose line above is a
  // comment is no cut, nor is a class that ends with one.
  bool comment_above = false;
  for (std::uint32_t r = line + 1; r < end_line; ++r) {
    const std::string_view text_of_row = line_at(text, starts, r);
    if (blank(text_of_row)) continue;
    if (columns[r] == body.indent && (body.members.empty() || !comment_above)) body.members.push_back(r);
    comment_above = comment(text_of_row);
  }
  if (comment_above || body.members.size() < 3) return std::nullopt;
  body.head_end = row == line + 1 ? line + 1 : body.members[1];
  return body;
}

}  // namespace

bool ClassBody::cuts_before(std::uint32_t row) const {
  return members.size() > 1 && row > members.front() && std::binary_search(members.begin() + 1, members.end(), row);
}

std::vector<ClassBody> cuttable_class_bodies(std::string_view text, const std::vector<std::uint32_t>& starts,
                                             const std::vector<std::uint32_t>& columns,
                                             const std::function<bool(std::uint32_t)>& top_cut) {
  std::vector<ClassBody> out;
  const auto count = static_cast<std::uint32_t>(starts.size());
  if (columns.size() < count) return out;
  for (std::uint32_t row = 0; row < count;) {
    if (columns[row] != 0 || !line_at(text, starts, row).starts_with("class ")) {
      ++row;
      continue;
    }
    // The class ends at the next line at the margin outside every string
    // where a top-level stretch may begin. Comments at the margin belong to
    // the class where indented code follows them, and stand after it where
    // code at the margin does; any other line there (a string) may belong
    // to either.
    std::uint32_t end = row + 1;
    bool ends = false;
    for (;;) {
      while (end < count && (columns[end] == kInsideItem || !at_margin(line_at(text, starts, end)))) ++end;
      if (end == count || !comment(line_at(text, starts, end))) {
        ends = end == count || (columns[end] == 0 && top_cut(end));
        break;
      }
      std::uint32_t next = end;
      while (next < count && (blank(line_at(text, starts, next)) || comment(line_at(text, starts, next)))) ++next;
      if (next < count && columns[next] == 0 && top_cut(next)) {
        ends = true;
        break;
      }
      if (next == count || at_margin(line_at(text, starts, next))) break;
      end = next;
    }
    if (ends) {
      if (auto body = body_of(text, starts, columns, row, end)) out.push_back(std::move(*body));
    }
    row = end;
  }
  return out;
}

std::vector<std::int32_t> class_of_lines(const std::vector<ClassBody>& classes, std::uint32_t line_count) {
  std::vector<std::int32_t> out(line_count, -1);
  for (std::size_t c = 0; c < classes.size(); ++c) {
    for (std::uint32_t r = classes[c].line; r < classes[c].end_line && r < line_count; ++r)
      out[r] = static_cast<std::int32_t>(c);
  }
  return out;
}

}  // namespace quaverlin::semantic_diff
