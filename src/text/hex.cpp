#include "text/hex.hpp"

#include <string_view>

namespace quaverlin::text {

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

}  // namespace quaverlin::text
