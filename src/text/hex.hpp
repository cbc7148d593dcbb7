#pragma once
// Hexadecimal text of bytes: two lower-case digits per byte, high nibble
// first, no separator, no prefix.

#include <cstdint>
#include <span>
#include <string>

namespace quaverlin::text {

void append_hex_bytes(std::string& out, std::span<const std::uint8_t> bytes);

// The whole digest as hexadecimal text.
std::string hex_digest(std::span<const std::uint8_t> digest);

}  // namespace quaverlin::text
