/*
 * Writes bytes as hexadecimal digits and turns percent escapes back into bytes. The decoder takes
 * each digit's value from hex_digit_value, whose -1 marks a character that is no digit.
 */
#include "text/hex.hpp"

#include <string_view>

namespace quaverlin::text {
namespace {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void append_hex_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
}

std::string hex_digest(std::span<const std::uint8_t> digest) {
  std::string out;
  append_hex_bytes(out, digest);
  return out;
}

std::string decode_percent_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" with fewer than two characters after it fails the bound and is copied as it stands. A
    // bad first digit leaves low at -1 too, so the one test of low covers every failure.
    const int high = text[i] == '%' && i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit_value(text[i + 2]) : -1;
    if (low < 0) {
      out += text[i];
      continue;
    }
    // "%2F" gives 2 * 16 + 15 = 47, the byte "/". Decoded bytes are not read again: "%2541"
    // becomes "%41".
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace quaverlin::text
