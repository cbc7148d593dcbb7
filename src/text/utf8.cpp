#include "text/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "text/unicode_chars.hpp"

namespace quaverlin::text {

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (next_utf8_char(bytes, pos).code_point < 0) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    auto c = next_utf8_char(bytes, pos);
    if (c.code_point < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(c.bytes);
    }
  }
  return out;
}

std::string lowercase_unicode(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

}  // namespace quaverlin::text
