#pragma once
// Hexadecimal text of bytes: two lower-case digits per byte, high nibble
// first, no separator, no prefix; and percent escapes read back.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quaverlin::text {

void append_hex_bytes(std::string& out, std::span<const std::uint8_t> bytes);

// The whole digest as hexadecimal text.
std::string hex_digest(std::span<const std::uint8_t> digest);

// Each "%XX" (two hexadecimal digits, either case) as its byte; any other
// '%' stands for itself. The bytes may not be UTF-8.
std::string decode_percent_escapes(std::string_view text);

}  // namespace quaverlin::text
