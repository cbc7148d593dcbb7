// Writing a JSON value as a YAML document: block mappings and sequences,
// two spaces of indent, scalars plain unless a plain scalar would read back
// as something else.

#include <cmath>

#include <fmt/format.h>

#include "json/write.hpp"
#include "records/record.hpp"
#include "records/yaml_document.hpp"

namespace quaverlin::records {
namespace {

constexpr std::size_t kMaxImplicitKeyLength = 1024;

// Reads one UTF-8 code point at `i`; an invalid byte gives U+FFFD and a length of 1.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& length) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    length = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      length = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  length = n;
  return cp;
}

// Characters a YAML reader accepts as they stand; every other one must be
// escaped in a double-quoted scalar. Line separators count as line breaks
// in YAML, so they are escaped too.
bool printable(char32_t c) {
  if (c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

bool needs_escapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 0;
    char32_t c = decode_utf8(s, i, n);
    if (!printable(c) || (c == 0xFFFD && n == 1)) return true;
    i += n;
  }
  return false;
}

// Words other YAML readers take as booleans.
bool yaml11_word(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                                "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  return false;
}

// Digits with separators ("0123", "1_000", "1:30", "1.2.3") read as numbers
// in some YAML readers; quoting keeps them text everywhere.
bool number_like(std::string_view s) {
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i < s.size() && s[i] == '.') ++i;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  for (char c : s.substr(i)) {
    if (!((c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':' || c == 'e' || c == 'E' || c == '+' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

bool plain_is_safe(std::string_view s) {
  if (s.empty()) return false;
  if (yaml::resolve_plain(s).kind != yaml::PlainScalar::Kind::string) return false;
  if (yaml11_word(s) || number_like(s)) return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s[0]) != std::string_view::npos) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  if (s.find('\t') != std::string_view::npos) return false;
  return !needs_escapes(s);
}

void write_double_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 0;
    char32_t c = decode_utf8(s, i, n);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      case 0x85: out += "\\N"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default:
        if (printable(c) && !(c == 0xFFFD && n == 1)) out.append(s.substr(i, n));
        else if (c <= 0xFF) out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
        else out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        break;
    }
    i += n;
  }
  out += '"';
}

void write_text(std::string& out, std::string_view s) {
  if (plain_is_safe(s)) {
    out += s;
  } else if (needs_escapes(s) || s.find('\t') != std::string_view::npos) {
    write_double_quoted(out, s);
  } else {
    out += '\'';
    for (char c : s) {
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
  }
}

void write_float(std::string& out, double d) {
  if (std::isnan(d)) out += ".nan";
  else if (std::isinf(d)) out += d < 0 ? "-.inf" : ".inf";
  else out += json::format_double(d);
}

// A scalar, or an empty collection in flow form.
void write_inline(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: out += "null"; break;
    case json::Kind::boolean: out += v.as_bool() ? "true" : "false"; break;
    case json::Kind::unsigned_integer: out += fmt::format("{}", v.as_unsigned()); break;
    case json::Kind::negative_integer: out += fmt::format("{}", v.as_negative()); break;
    case json::Kind::floating: write_float(out, v.as_double()); break;
    case json::Kind::string: write_text(out, v.as_string()); break;
    case json::Kind::array: out += "[]"; break;
    case json::Kind::object: out += "{}"; break;
  }
}

bool is_block(const json::Value& v) {
  return (v.is_object() && !v.as_object().empty()) || (v.is_array() && !v.as_array().empty());
}

void write_sequence(std::string& out, const json::Array& items, std::size_t indent, bool first_inline);

// `first_inline`: the first entry continues a line already begun ("- ").
void write_mapping(std::string& out, const json::Object& entries, std::size_t indent, bool first_inline) {
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!(first && first_inline)) out.append(indent, ' ');
    first = false;
    std::string key_text;
    write_text(key_text, key);
    // YAML readers take a key written as it stands only up to 1,024
    // characters; a longer one is written in the explicit form "? key".
    const bool explicit_key = key_text.size() > kMaxImplicitKeyLength;
    if (explicit_key) {
      out += "? ";
      out += key_text;
      out += '\n';
      out.append(indent, ' ');
    } else {
      out += key_text;
    }
    out += ':';
    if (value.is_object() && is_block(value)) {
      out += '\n';
      write_mapping(out, value.as_object(), indent + 2, false);
    } else if (value.is_array() && is_block(value)) {
      // Sequences in a mapping stand at the key's own indent, or deeper
      // after an explicit key.
      out += '\n';
      write_sequence(out, value.as_array(), explicit_key ? indent + 2 : indent, false);
    } else {
      out += ' ';
      write_inline(out, value);
      out += '\n';
    }
  }
}

void write_sequence(std::string& out, const json::Array& items, std::size_t indent, bool first_inline) {
  bool first = true;
  for (const auto& item : items) {
    if (!(first && first_inline)) out.append(indent, ' ');
    first = false;
    out += "- ";
    if (item.is_object() && is_block(item)) {
      write_mapping(out, item.as_object(), indent + 2, true);
    } else if (item.is_array() && is_block(item)) {
      write_sequence(out, item.as_array(), indent + 2, true);
    } else {
      write_inline(out, item);
      out += '\n';
    }
  }
}

}  // namespace

std::string yaml_text(const json::Value& value) {
  std::string out;
  if (value.is_object() && is_block(value)) {
    write_mapping(out, value.as_object(), 0, false);
  } else if (value.is_array() && is_block(value)) {
    write_sequence(out, value.as_array(), 0, false);
  } else {
    write_inline(out, value);
    out += '\n';
  }
  return out;
}

}  // namespace quaverlin::records
