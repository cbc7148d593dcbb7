/*
 * Checks, repairs, cuts and lower-cases text that may not be UTF-8. Checking and repairing decode
 * with next_utf8_char once plain ASCII is out of the way, while the cutting functions look only at
 * byte patterns and build on utf8_prefix.
 */
#include "text/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "text/unicode_chars.hpp"

namespace quaverlin::text {

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Plain ASCII, the usual case, is passed over eight bytes at a time.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    for (std::uint64_t word = 0; pos + sizeof word <= bytes.size(); pos += sizeof word) {
      // Copied because the bytes need not be aligned for a 64-bit read. A word with a high bit set
      // leaves pos at its start, and the byte loop below finds the exact place.
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      if ((word & kHighBits) != 0) break;
    }
    while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
    // next_utf8_char needs a byte at pos, so a text that ends in ASCII must stop here.
    if (pos == bytes.size()) break;
    if (next_utf8_char(bytes, pos).code_point < 0) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  // Plain ASCII, the usual case, needs no decoding.
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(bytes);
  }
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    auto c = next_utf8_char(bytes, pos);
    if (c.code_point < 0) {
      // The replacement takes three bytes, so out can outgrow what was reserved.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(c.bytes);
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  // Past this line limit is below text.size(), so text[end] is in range.
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::size_t utf8_piece_size(std::string_view text, std::size_t limit) {
  const std::size_t size = utf8_prefix(text, limit).size();
  // With limit 2 a three-byte character at the start gives an empty prefix. Returning 2 splits it,
  // but a caller's loop still advances.
  return size == 0 && !text.empty() ? limit : size;
}

std::string utf8_cut_marked(std::string text, std::size_t limit) {
  constexpr std::string_view kCutNote = " [cut]";
  if (text.size() <= limit) return text;
  // The note takes 6 bytes; a smaller limit gets a plain cut. A limit of 10 leaves 4 bytes for the
  // text.
  if (limit < kCutNote.size()) return std::string(utf8_prefix(text, limit));
  text.resize(utf8_prefix(text, limit - kCutNote.size()).size());
  return text.append(kCutNote);
}

std::string lowercase_unicode(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps language rules, such as the Turkish dotless i, out of the result.
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

}  // namespace quaverlin::text
