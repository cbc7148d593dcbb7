/*
 * Lower-cases each value byte by byte and returns at the first readable one that contains the
 * word.
 */
#include "text/connection_header.hpp"

#include <string>

namespace quaverlin::text {

bool connection_requests_upgrade(std::span<const std::string_view> connection_values) {
  for (std::string_view value : connection_values) {
    std::string lower;
    bool readable = true;
    for (char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      // Tested as unsigned, since 0xE9 would be negative in a signed char.
      if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) {
        readable = false;
        break;
      }
      lower.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : c);
    }
    if (readable && lower.find("upgrade") != std::string::npos) return true;
  }
  return false;
}

}  // namespace quaverlin::text
