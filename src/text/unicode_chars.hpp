#pragma once
// Character classes over UTF-8 text, from ICU's Unicode tables. An ill-formed
// byte sequence reads as one character that belongs to no class.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quaverlin::text {

struct Utf8Char {
  std::int32_t code_point;  // negative for an ill-formed sequence
  std::string_view bytes;   // the character as it stands in the text
};

// Reads the character at `pos` and moves `pos` past it.
Utf8Char next_utf8_char(std::string_view text, std::size_t& pos);

bool is_ascii_letter(std::int32_t c);
bool is_ascii_digit(std::int32_t c);
char ascii_lower(char c);

// The Alphabetic property, or the general categories Nd, Nl and No.
bool is_letter_or_number(std::int32_t c);

// The White_Space property.
bool is_white_space(std::int32_t c);

// `text` without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace quaverlin::text
