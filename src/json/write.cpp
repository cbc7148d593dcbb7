/*
 * Serialises a Value by appending to a string the caller owns. write_compact and write_pretty
 * recurse through arrays and objects and pass the other kinds to write_scalar, which chooses a
 * number, double or string writer; object keys go straight to write_quoted. Finite doubles from
 * both write_double and format_double are laid out by format_finite_double, so the two differ only
 * for NaN and infinities. The one thing shared between calls is the constant escape table.
 */
#include "json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/utf8.hpp"

namespace quaverlin::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// 0: written as is; 'u': \u00XX; 'h': a byte of a multi-byte UTF-8 sequence,
// checked; otherwise the letter after the backslash.
constexpr std::array<char, 256> make_escape_table() {
  // Order matters: the control range is filled with 'u' first, then the controls that have a short
  // escape overwrite their entries.
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
  for (int c = 0x80; c < 0x100; ++c) table[static_cast<std::size_t>(c)] = 'h';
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
  // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
  // room and its error code is not read.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  out.append(buffer, end);
}

void write_number(std::string& out, std::int64_t n) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  out.append(buffer, end);
}

// Lays out the shortest round-trip digits: plain decimal while the decimal
// exponent stays within 17 digits of the point, scientific beyond. Writes at
// most 26 bytes.
std::size_t format_finite_double(double d, char* out) {
  char* p = out;
  // signbit, unlike d < 0, also catches negative zero, which is written as "-0.0".
  if (std::signbit(d)) {
    *p++ = '-';
    d = -d;
  }
  if (d == 0) {
    std::memcpy(p, "0.0", 3);
    return static_cast<std::size_t>(p + 3 - out);
  }
  // "d.ddde±XX": the shortest digits and the exponent of the first one.
  char sci[32];
  char* sci_end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  char digits[20];
  int n = 0;
  const char* q = sci;
  for (; q != sci_end && *q != 'e'; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  // from_chars accepts a leading minus but not a plus, so the plus in "4.5e+01" has to be stepped
  // over.
  ++q;  // 'e'
  if (*q == '+') ++q;
  int exponent = 0;
  std::from_chars(q, sci_end, exponent);

  // For 1234.5, sci is "1.2345e+03": digits 12345, n = 5, kk = 4, k = -1, which gives "1234.5" in
  // the second branch below.
  const int kk = exponent + 1;  // value = 0.digits × 10^kk
  const int k = kk - n;         // value = digits × 10^k
  auto put = [&](const char* from, int count) {
    std::memcpy(p, from, static_cast<std::size_t>(count));
    p += count;
  };
  // An integral value gets zeros up to the point and then ".0", so it still reads as floating:
  // 1e15 (kk = 16) is written out in full, 1e16 (kk = 17) becomes "1e16".
  if (k >= 0 && kk <= 16) {
    put(digits, n);
    for (int i = 0; i < k; ++i) *p++ = '0';
    put(".0", 2);
  } else if (kk > 0 && kk <= 16) {
    // Here k < 0, so n > kk and at least one digit follows the point.
    put(digits, kk);
    *p++ = '.';
    put(digits + kk, n - kk);
  } else if (kk > -5 && kk <= 0) {
    // 0.00015 has digits 15 and kk = -3: "0.", three zeros, then "15".
    put("0.", 2);
    for (int i = 0; i < -kk; ++i) *p++ = '0';
    put(digits, n);
  } else {
    *p++ = digits[0];
    // A lone digit takes no point, giving "1e21" and not "1.e21".
    if (n > 1) {
      *p++ = '.';
      put(digits + 1, n - 1);
    }
    *p++ = 'e';
    p = std::to_chars(p, p + 8, kk - 1).ptr;
  }
  return static_cast<std::size_t>(p - out);
}

void write_double(std::string& out, double d) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buffer[32];
  out.append(buffer, format_finite_double(d, buffer));
}

void write_scalar(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::null: out += "null"; break;
    case Kind::boolean: out += value.as_bool() ? "true" : "false"; break;
    case Kind::unsigned_integer: write_number(out, value.as_unsigned()); break;
    case Kind::negative_integer: write_number(out, value.as_negative()); break;
    case Kind::floating: write_double(out, value.as_double()); break;
    case Kind::string: write_quoted(out, value.as_string()); break;
    // Containers append nothing here; write_compact and write_pretty handle them before calling.
    case Kind::array:
    case Kind::object: break;
  }
}

// The level must not be negative: the cast would turn it into a huge count.
void write_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

}  // namespace

void write_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Bytes from run_start up to i are unchanged text not yet copied; they go out in one append when
  // a byte needs replacing, or at the end.
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Most text is plain, and is passed over eight bytes at a time.
    if (i + 8 <= text.size() && !has_string_special(text.data() + i, /*with_high=*/true)) {
      // Seven here and one from the loop's own increment make eight.
      i += 7;
      continue;
    }
    char escape = kEscape[static_cast<unsigned char>(text[i])];
    if (escape == 0) continue;
    if (escape == 'h') {
      if (std::size_t length = utf8_sequence_length(text, i); length > 0) {
        // A well-formed sequence stays in the pending run; the loop's increment supplies the last
        // step.
        i += length - 1;
        continue;
      }
    }
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    if (escape == 'h') {
      // JSON text is UTF-8: a byte that starts no sequence stands as U+FFFD.
      out += "\xEF\xBF\xBD";
    } else if (escape == 'u') {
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

std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buffer[32];
  return std::string(buffer, format_finite_double(d, buffer));
}

// Members are written in stored order, so two objects that compare equal can give different text.
// Each nested level adds one call to the stack.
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
      // Without this case an empty array would come out as brackets around a blank line.
      if (array.empty()) {
        out += "[]";
        break;
      }
      out += "[\n";
      bool first = true;
      for (const Value& element : array) {
        if (!first) out += ",\n";
        first = false;
        // The parent indents each element, never the element itself, so that an object's member
        // can start on the same line as its key.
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
