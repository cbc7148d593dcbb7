/*
 * Turns a parsed value into the short phrase that names it in an error message. Scalars carry
 * their content, while arrays and objects are named by kind alone, so their size never affects the
 * message. String content goes through a loop that decodes one code point at a time and then
 * writes an escape, a replacement character or the original bytes. No state outlives a call.
 */
#include "json/unexpected.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "json/write.hpp"

namespace quaverlin::json {

namespace {

// Decodes one UTF-8 sequence at `text[i]`, advancing `i`; -1 for a byte that
// does not start a well-formed sequence (only that byte is consumed).
char32_t decode_utf8(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  unsigned char lead = byte(i);
  int length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
             : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  // A sequence cut off by the end of the text costs one byte per call, so a trailing E2 82 yields
  // two replacement characters.
  if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
    ++i;
    return static_cast<char32_t>(-1);
  }
  if (length == 1) {
    ++i;
    return lead;
  }
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4.
  char32_t c = lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    unsigned char next = byte(i + static_cast<std::size_t>(k));
    if ((next & 0xC0) != 0x80) {
      ++i;
      return static_cast<char32_t>(-1);
    }
    c = (c << 6) | (next & 0x3F);
  }
  // Two-byte overlong forms need no test here, since leads C0 and C1 already got length 0.
  bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  bool surrogate = c >= 0xD800 && c <= 0xDFFF;
  if (overlong || surrogate || c > 0x10FFFF) {
    ++i;
    return static_cast<char32_t>(-1);
  }
  i += static_cast<std::size_t>(length);
  return c;
}

bool needs_unicode_escape(char32_t c) {
  // ASCII is settled before the category lookup, so a plain space stays as it is while U+00A0,
  // also a space separator, is escaped.
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return true;
    default: return false;
  }
}

}  // namespace

void write_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = decode_utf8(text, i);
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    // The marker lies above U+10FFFF, so no decoded character can equal it.
    if (c == static_cast<char32_t>(-1)) {
      out += "\xEF\xBF\xBD";
    } else if (needs_unicode_escape(c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text, start, i - start);
    }
  }
  out += '"';
}

std::string describe_unexpected(const Value& value) {
  switch (value.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer: return fmt::format("integer `{}`", value.as_unsigned());
    case Kind::negative_integer: return fmt::format("integer `{}`", value.as_negative());
    case Kind::floating: return fmt::format("floating point `{}`", format_double(value.as_double()));
    case Kind::string: {
      std::string out = "string ";
      write_debug_quoted(out, value.as_string());
      return out;
    }
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return {};
}

}  // namespace quaverlin::json
