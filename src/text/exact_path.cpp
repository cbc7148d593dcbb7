/*
 * Walks path bytes one UTF-8 character at a time, escaping what would not come back unchanged;
 * decoding is left to decode_percent_escapes.
 */
#include "text/exact_path.hpp"

#include <iterator>

#include <fmt/format.h>

#include "text/hex.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::text {
namespace {

void append_escaped(std::string& out, std::string_view bytes) {
  for (const char c : bytes) fmt::format_to(std::back_inserter(out), "%{:02X}", static_cast<unsigned char>(c));
}

}  // namespace

std::string escape_path_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto c = next_utf8_char(bytes, pos);
    // "%" is escaped as well, so a file really named "a%41" becomes "a%2541" and does not come
    // back as "aA".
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

std::string unescape_path_bytes(std::string_view text) { return decode_percent_escapes(text); }

}  // namespace quaverlin::text
