#include "semantic_diff/text_positions.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "json/utf8.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::semantic_diff {

namespace {

// Calls `at` with the offset of each line feed, in order (found by the
// library's search, which reads many bytes at a time).
template <class At>
void for_each_line_feed(std::string_view text, At&& at) {
  for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) at(i);
}

// Whether the continuation byte at `i` belongs to a well-formed sequence
// that starts before it.
bool inside_sequence(std::string_view text, std::size_t i) {
  for (std::size_t back = 1; back <= 3 && back <= i; ++back) {
    const auto byte = static_cast<unsigned char>(text[i - back]);
    if ((byte & 0xC0) == 0x80) continue;
    return byte >= 0x80 && json::utf8_sequence_length(text, i - back) > back;
  }
  return false;
}

}  // namespace

std::vector<std::uint32_t> line_start_offsets(std::string_view text) {
  std::vector<std::uint32_t> starts;
  starts.push_back(0);
  for_each_line_feed(text, [&](std::size_t i) { starts.push_back(static_cast<std::uint32_t>(i + 1)); });
  return starts;
}

std::vector<std::string_view> split_lines_keep_last(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  for_each_line_feed(text, [&](std::size_t i) {
    lines.push_back(text.substr(begin, i - begin));
    begin = i + 1;
  });
  lines.push_back(text.substr(begin));
  return lines;
}

std::uint32_t line_of_offset(const std::vector<std::uint32_t>& starts, std::uint32_t offset) {
  auto it = std::upper_bound(starts.begin(), starts.end(), offset);
  auto count = static_cast<std::uint32_t>(it - starts.begin());
  return count == 0 ? 0 : count - 1;
}

std::uint32_t char_count(std::string_view text, std::size_t from, std::size_t to) {
  to = std::min(to, text.size());
  std::uint32_t n = 0;
  for (std::size_t i = from; i < to;) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++n;
      ++i;
    } else if ((byte & 0xC0) == 0x80 && inside_sequence(text, i)) {
      ++i;  // the rest of a character begun before `from`
    } else {
      // A well-formed sequence is one character; any other byte is one too,
      // as the JSON text shows it (U+FFFD).
      const std::size_t length = json::utf8_sequence_length(text, i);
      ++n;
      i += length == 0 ? 1 : length;
    }
  }
  return n;
}

std::uint32_t char_count(std::string_view text) { return char_count(text, 0, text.size()); }

bool clip_to_line(std::string_view text, std::uint32_t line_start, std::uint32_t line_end, std::uint32_t start,
                  std::uint32_t end, CharSpan& out) {
  std::uint32_t s = std::max(start, line_start);
  std::uint32_t e = std::min(end, line_end);
  if (s >= e) return false;
  out.start = char_count(text, line_start, s);
  out.end = char_count(text, line_start, e);
  return true;
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos == text.size()) return true;
  if (pos > text.size()) return false;
  return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

std::string_view trim_text(std::string_view text) {
  // Most lines are ASCII at both ends: strip ASCII white space from the ends
  // and stop there when the bytes left at both ends are plain ASCII; only
  // other lines need the Unicode scan.
  auto ascii_space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  std::size_t begin = 0, end = text.size();
  while (begin < end && ascii_space(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && ascii_space(static_cast<unsigned char>(text[end - 1]))) --end;
  if (begin == end) return text.substr(begin, 0);
  if (static_cast<unsigned char>(text[begin]) < 0x80 && static_cast<unsigned char>(text[end - 1]) < 0x80)
    return text.substr(begin, end - begin);
  return text::trim_white_space(text);
}

std::string_view trim_leading(std::string_view text, std::size_t* removed_bytes) {
  // ASCII white space first (most indentation); the Unicode scan only goes
  // on where a byte past ASCII follows it.
  auto ascii_space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  std::size_t pos = 0;
  // Indentation of spaces, eight at a time: the first byte that is no
  // space is the lowest one the word's test leaves set.
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kSpaces = 0x2020202020202020ULL;
    for (; pos + 8 <= text.size(); pos += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      if (const std::uint64_t others = word ^ kSpaces; others != 0) {
        pos += static_cast<std::size_t>(std::countr_zero(others)) / 8;
        break;
      }
    }
  }
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (!ascii_space(byte)) break;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    auto c = text::next_utf8_char(text, next);
    if (c.code_point < 0 || !text::is_white_space(c.code_point)) break;
    pos = next;
  }
  if (removed_bytes) *removed_bytes = pos;
  return text.substr(pos);
}

bool differs_in_spacing_only(std::string_view a, std::string_view b) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           (static_cast<unsigned char>(c) & 0x80) != 0;
  };
  // White space between two word characters becomes one space; other white
  // space goes.
  auto tokens = [&](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      if (!space(s[i])) {
        out.push_back(s[i++]);
        continue;
      }
      while (i < s.size() && space(s[i])) ++i;
      if (!out.empty() && i < s.size() && word(out.back()) && word(s[i])) out.push_back(' ');
    }
    return out;
  };
  return a != b && tokens(a) == tokens(b);
}

}  // namespace quaverlin::semantic_diff
