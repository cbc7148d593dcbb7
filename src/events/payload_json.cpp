#include "events/payload_json.hpp"

#include <array>
#include <cstring>

namespace quaverlin::events {

namespace {

// For every byte value: its decimal digits after a comma, padded to four
// chars, and how many of them count. Copying all four and advancing by the
// count keeps the loop free of branches and capacity checks.
struct ByteTexts {
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> length{};
  ByteTexts() {
    for (int b = 0; b < 256; ++b) {
      const std::string digits = "," + std::to_string(b);
      for (std::size_t i = 0; i < digits.size(); ++i) text[b][i] = digits[i];
      length[b] = static_cast<std::uint8_t>(digits.size());
    }
  }
};

}  // namespace

std::string byte_list_json(std::span<const std::uint8_t> bytes) {
  static const ByteTexts texts;
  if (bytes.empty()) return "[]";
  std::string out(1 + bytes.size() * 4 + 1, '\0');
  char* cursor = out.data();  // the first comma is overwritten by '['
  for (const std::uint8_t b : bytes) {
    std::memcpy(cursor, texts.text[b].data(), 4);
    cursor += texts.length[b];
  }
  out[0] = '[';
  *cursor++ = ']';
  out.resize(static_cast<std::size_t>(cursor - out.data()));
  return out;
}

}  // namespace quaverlin::events
