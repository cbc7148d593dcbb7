#include "events/pty_output.hpp"

#include <array>
#include <string>

#include "events/event_name.hpp"

namespace quaverlin::events {

namespace {

// The decimal text of every byte value, built once. Terminal output is the
// busiest payload by far (a read of up to 4 KiB per event), so its array of
// numbers is written straight from this table rather than through a JSON
// value of 4096 elements; the text is the same.
struct ByteTexts {
  std::array<std::array<char, 4>, 256> text{};  // digits, then the length in the last char
  ByteTexts() {
    for (int b = 0; b < 256; ++b) {
      const std::string digits = std::to_string(b);
      for (std::size_t i = 0; i < digits.size(); ++i) text[b][i] = digits[i];
      text[b][3] = static_cast<char>(digits.size());
    }
  }
};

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

}  // namespace

void emit_pty_output(EventEmitter& app, std::string_view session_id, std::span<const std::uint8_t> bytes) {
  app.emit_json(pty_data_event_name(session_id), byte_list_json(bytes));
}

}  // namespace quaverlin::events
