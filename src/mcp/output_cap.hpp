#pragma once
// The most text one tool reply carries: a longer output is cut, with a note
// saying how to narrow it, so one call cannot flood the agent or the server.

#include <cstddef>
#include <string_view>

namespace quaverlin::mcp {

inline constexpr std::size_t kToolOutputCap = 262144;

// The longest start of `text` within `limit` bytes that ends on a UTF-8
// character boundary.
inline std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace quaverlin::mcp
