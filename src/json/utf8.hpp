#pragma once
// Checking UTF-8 byte by byte, and finding the bytes of quoted text that need
// a look of their own, for the reader and the writer of JSON text.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quaverlin::json {

// Length of the well-formed UTF-8 sequence starting at text[i] (a byte >= 0x80),
// or 0 when it is not one.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = at(i);
  std::size_t left = text.size() - i;
  auto continuation = [&](std::size_t k) { return (at(i + k) & 0xC0) == 0x80; };
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !continuation(1) || !continuation(2)) return 0;
    unsigned char second = at(i + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
    if (lead == 0xED && second > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !continuation(1) || !continuation(2) || !continuation(3)) return 0;
    unsigned char second = at(i + 1);
    if (lead == 0xF0 && second < 0x90) return 0;  // overlong
    if (lead == 0xF4 && second > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Whether any of 8 bytes is '"', '\\', a control character or (when
// `with_high` is set) a byte of a multi-byte UTF-8 sequence. May report a
// byte after a true hit too, which only sends the caller to its byte loop.
inline bool has_string_special(const char* p, bool with_high) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t x = 0;
  std::memcpy(&x, p, 8);
  std::uint64_t quote = x ^ (kOnes * '"');
  std::uint64_t backslash = x ^ (kOnes * '\\');
  std::uint64_t hits = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((x - kOnes * 0x20) & ~x);
  if (with_high) hits |= x;
  return (hits & kHighs) != 0;
}

}  // namespace quaverlin::json
