/*
 * Reads UTF-8 one character at a time and sorts characters into classes. Ill-formed bytes give a
 * negative code point, which the class tests answer with false, so a caller can walk through
 * arbitrary bytes without checking them first.
 */
#include "text/unicode_chars.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quaverlin::text {

Utf8Char next_utf8_char(std::string_view text, std::size_t& pos) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto index = static_cast<int32_t>(pos);
  const std::size_t start = pos;
  UChar32 c = 0;
  // The macro reads a byte before it compares with length, so pos must be below text.size(). It
  // moves on by at least one byte even when ill-formed, so loops over a text end.
  U8_NEXT(bytes, index, length, c);
  pos = static_cast<std::size_t>(index);
  return {c, text.substr(start, pos - start)};
}

bool is_ascii_letter(std::int32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_ascii_digit(std::int32_t c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_letter_or_number(std::int32_t c) {
  if (c < 0) return false;
  if (u_isUAlphabetic(c)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool is_white_space(std::int32_t c) { return c >= 0 && u_isUWhiteSpace(c); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    // The read moves next, not begin, so begin still stands before the first character to keep.
    if (!is_white_space(next_utf8_char(text, next).code_point)) break;
    begin = next;
  }
  // Scanning forward keeps the end on a character boundary without reading backwards.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    // end follows the last character that is not white space: " a b " has begin 1 and end 4,
    // giving "a b".
    if (!is_white_space(next_utf8_char(text, pos).code_point)) end = pos;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quaverlin::text
