/*
 * Converts between bytes and padded base64 text, packing three bytes or four symbols into one
 * 24-bit number. decode_base64 checks the length, the symbols and where "=" may stand.
 * decode_base64_canonical makes its own checks first, so that its own error texts win, then calls
 * decode_base64 and finally rejects stray bits in the last symbol. base64_value must stay the
 * inverse of the alphabet table.
 */
#include "text/base64.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace quaverlin::text {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for "=" as well, so callers must deal with padding before asking.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  // Written through a pointer: terminal recordings encode every byte of
  // output, and a push per character costs several times more.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  // The loop and the tail must together write exactly out.size() characters: 4 bytes give (4 + 2)
  // / 3 * 4 = 8.
  char* to = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the cast to unsigned char, a byte from 0x80 up could be sign-extended and overwrite
    // its neighbours' bits.
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    *to++ = kBase64Alphabet[(n >> 18) & 63];
    *to++ = kBase64Alphabet[(n >> 12) & 63];
    *to++ = kBase64Alphabet[(n >> 6) & 63];
    *to++ = kBase64Alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero. "M" (0x4D) gives n = 0x4D0000, symbols 19 and 16, hence
    // "TQ==".
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    *to++ = kBase64Alphabet[(n >> 18) & 63];
    *to++ = kBase64Alphabet[(n >> 12) & 63];
    *to++ = rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    *to++ = '=';
  }
  return out;
}

Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail(AppError::internal("Failed to decode base64: Invalid input length"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the last group; a "=" elsewhere falls
      // through and is refused as a symbol.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      // Once a "=" was seen, nothing but "=" may follow: "TQ=x" fails at offset 3.
      if (padding > 0 || (v[k] = base64_value(c)) < 0) {
        return fail(AppError::internal(fmt::format("Failed to decode base64: Invalid symbol at offset {}", i + k)));
      }
    }
    const auto n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                   (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    // One "=" leaves two bytes and two leave one.
    if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

Result<std::string> decode_base64_canonical(std::string_view text) {
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  const std::size_t padding = text.size() - symbols;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (base64_value(text[i]) < 0) {
      return fail(AppError::serialization(
          fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[i])), i)));
    }
  }
  // A single symbol left over carries 6 bits, too few for a byte.
  if (symbols % 4 == 1) return fail(AppError::serialization(fmt::format("Invalid input length: {}", symbols)));
  // Two symbols left over need two "=", three need one, and a full group needs none.
  if (padding != (4 - symbols % 4) % 4) return fail(AppError::serialization("Invalid padding"));
  auto bytes = decode_base64(text);
  if (!bytes) return fail(bytes.error());
  // The bits of the last symbol below the last whole byte must be zero.
  if (const std::size_t rest = symbols % 4; rest != 0) {
    const int last = base64_value(text[symbols - 1]);
    // Two symbols hold 12 bits for one byte, so 4 are spare; three hold 18 for two bytes, so 2
    // are. "TR==" would decode to "M" just as "TQ==" does, but 17 & 0x0f is 1, so it is refused.
    if ((rest == 2 && (last & 0x0f) != 0) || (rest == 3 && (last & 0x03) != 0)) {
      return fail(AppError::serialization(fmt::format(
          "Invalid last symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[symbols - 1])),
          symbols - 1)));
    }
  }
  return bytes;
}

}  // namespace quaverlin::text
