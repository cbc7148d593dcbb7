#include "events/payload_json.hpp"

#include <array>

namespace quaverlin::events {

namespace {

struct ByteTexts {
  std::array<std::array<char, 4>, 256> text{};  // the digits, then their count in the last char
  ByteTexts() {
    for (int b = 0; b < 256; ++b) {
      const std::string digits = std::to_string(b);
      for (std::size_t i = 0; i < digits.size(); ++i) text[b][i] = digits[i];
      text[b][3] = static_cast<char>(digits.size());
    }
  }
};

}  // namespace

std::string byte_list_json(std::span<const std::uint8_t> bytes) {
  static const ByteTexts texts;
  std::string out;
  out.reserve(2 + bytes.size() * 4);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(',');
    const auto& t = texts.text[bytes[i]];
    out.append(t.data(), static_cast<std::size_t>(t[3]));
  }
  out.push_back(']');
  return out;
}

}  // namespace quaverlin::events
