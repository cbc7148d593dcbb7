#include "json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quaverlin::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// 0: written as is; 'u': \u00XX; otherwise the letter after the backslash.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr auto kEscape = make_escape_table();

void write_number(std::string& out, std::uint64_t n) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  out.append(buffer, end);
}

void write_number(std::string& out, std::int64_t n) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  out.append(buffer, end);
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  out += format_double(d);
}

void write_scalar(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::null: out += "null"; break;
    case Kind::boolean: out += value.as_bool() ? "true" : "false"; break;
    case Kind::unsigned_integer: write_number(out, value.as_unsigned()); break;
    case Kind::negative_integer: write_number(out, value.as_negative()); break;
    case Kind::floating: write_double(out, value.as_double()); break;
    case Kind::string: write_quoted(out, value.as_string()); break;
    case Kind::array:
    case Kind::object: break;
  }
}

void write_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

}  // namespace

void write_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char escape = kEscape[static_cast<unsigned char>(text[i])];
    if (escape == 0) continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    if (escape == 'u') {
      auto byte = static_cast<unsigned char>(text[i]);
      const char sequence[6] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
      out.append(sequence, 6);
    } else {
      const char sequence[2] = {'\\', escape};
      out.append(sequence, 2);
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out += '"';
}

// Lays out the shortest round-trip digits: plain decimal while the decimal
// exponent stays within 17 digits of the point, scientific beyond.
std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";

  std::string out;
  if (d < 0) {
    out += '-';
    d = -d;
  }
  // "d.ddde±XX": the shortest digits and the exponent of the first one.
  char buffer[40];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  auto exponent_text = sci.substr(e_at + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int n = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // value = 0.digits × 10^kk
  const int k = kk - n;         // value = digits × 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

void write_compact(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_compact(out, element);
      }
      out += ']';
      break;
    }
    case Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out += ',';
        first = false;
        write_quoted(out, key);
        out += ':';
        write_compact(out, member);
      }
      out += '}';
      break;
    }
    default: write_scalar(out, value);
  }
}

// `indent` is the nesting level of `value`: its closing bracket is indented by
// 2 × indent spaces and its members by one level more.
void write_pretty(std::string& out, const Value& value, int indent) {
  switch (value.kind()) {
    case Kind::array: {
      const Array& array = value.as_array();
      if (array.empty()) {
        out += "[]";
        break;
      }
      out += "[\n";
      bool first = true;
      for (const Value& element : array) {
        if (!first) out += ",\n";
        first = false;
        write_indent(out, indent + 1);
        write_pretty(out, element, indent + 1);
      }
      out += '\n';
      write_indent(out, indent);
      out += ']';
      break;
    }
    case Kind::object: {
      const Object& object = value.as_object();
      if (object.empty()) {
        out += "{}";
        break;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [key, member] : object) {
        if (!first) out += ",\n";
        first = false;
        write_indent(out, indent + 1);
        write_quoted(out, key);
        out += ": ";
        write_pretty(out, member, indent + 1);
      }
      out += '\n';
      write_indent(out, indent);
      out += '}';
      break;
    }
    default: write_scalar(out, value);
  }
}

std::string to_string(const Value& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

std::string to_pretty_string(const Value& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

}  // namespace quaverlin::json
