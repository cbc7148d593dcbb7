#include "text/exact_path.hpp"

#include <iterator>

#include <fmt/format.h>

#include "text/unicode_chars.hpp"

namespace quaverlin::text {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_escaped(std::string& out, std::string_view bytes) {
  for (const char c : bytes) fmt::format_to(std::back_inserter(out), "%{:02X}", static_cast<unsigned char>(c));
}

}  // namespace

std::string escape_path_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto c = next_utf8_char(bytes, pos);
    if (c.code_point < 0 || c.code_point == '%') {
      append_escaped(out, c.bytes);
    } else {
      out.append(c.bytes);
    }
  }
  return out;
}

std::optional<std::string> exact_path_if_needed(std::string_view bytes) {
  std::string exact = escape_path_bytes(bytes);
  if (exact == bytes) return std::nullopt;
  return exact;
}

std::string unescape_path_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool escape = text[i] == '%' && i + 2 < text.size();
    const int high = escape ? hex_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
    if (low < 0) {
      out += text[i];
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace quaverlin::text
