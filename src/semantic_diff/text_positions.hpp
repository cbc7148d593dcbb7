#pragma once
// The one conversion between the three ways a diff points into a text:
// half-open byte ranges over the whole text, line numbers (0-based indices
// inside, shown from 1) and inline positions counted in characters (Unicode
// scalar values) from the start of a line's content.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quaverlin::semantic_diff {

// Byte offset of each line's first byte: 0, then one past every line feed;
// a text with n line feeds has n + 1 entries (the last one may start an
// empty last line).
std::vector<std::uint32_t> line_start_offsets(std::string_view text);

// The text split at every line feed, a carriage return kept, a last empty
// piece after a final line feed (n line feeds give n + 1 pieces).
std::vector<std::string_view> split_lines_keep_last(std::string_view text);

// Index of the line holding byte `offset`: the number of line starts at or
// before it, minus one (0 when there are none).
std::uint32_t line_of_offset(const std::vector<std::uint32_t>& starts, std::uint32_t offset);

// Number of characters in text[from, to) as its JSON text shows them: a
// well-formed UTF-8 sequence is one (the rest of one begun before `from`
// adds nothing), and so is each byte that is in none (written as U+FFFD).
std::uint32_t char_count(std::string_view text, std::size_t from, std::size_t to);
std::uint32_t char_count(std::string_view text);

// The byte range [start, end) clipped to the line [line_start, line_end),
// as character positions from line_start; nothing when the clip keeps no byte.
struct CharSpan {
  std::uint32_t start;
  std::uint32_t end;
};
bool clip_to_line(std::string_view text, std::uint32_t line_start, std::uint32_t line_end, std::uint32_t start,
                  std::uint32_t end, CharSpan& out);

// Whether `pos` sits on a character boundary of `text` (0 and size() do).
bool is_char_boundary(std::string_view text, std::size_t pos);

// Unicode white space at either end removed.
std::string_view trim_text(std::string_view text);
// Leading Unicode white space removed; `removed_bytes` gets how many bytes went.
std::string_view trim_leading(std::string_view text, std::size_t* removed_bytes = nullptr);

// Whether two lines differ in spacing or indentation alone: the same
// tokens in the same order, white space only added or removed where it
// does not join or part two words.
bool differs_in_spacing_only(std::string_view a, std::string_view b);

}  // namespace quaverlin::semantic_diff
