/*
 * Reads JSON text front to back through one cursor, pos_, either as whole values or piece by
 * piece: begin_object, next_key, a read, and so on to end_object. The inner steps return false and
 * leave their error in failure_, which the public reads hand out through take_failure(). After
 * next_key the colon stays pending until the next read, skip or peek takes it. Whole and piecewise
 * reading share one nesting budget, while skipping uses none of it. A failure rewinds neither the
 * cursor nor the nesting.
 */
#include "json/text_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "json/unexpected.hpp"
#include "json/utf8.hpp"

namespace quaverlin::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
// The doubled backslashes put the escapes into the message as readable text, not as control
// characters.
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";

// Takes an int so that the -1 which skip_whitespace() returns at the end of the text can be passed
// in and is simply no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the shortest UTF-8 form of a code point: 0x20AC falls in the three-byte range and becomes
// E2 82 AC. Surrogates must not get here; parse_unicode_escape refuses lone ones and joins pairs
// before calling.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    const char bytes[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 2);
  } else if (c < 0x10000) {
    const char bytes[3] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[4] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                           static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 4);
  }
}

// The decimal exponent of the first significant digit of a number's text, to
// tell an overflow from an underflow when the conversion reports either.
std::int64_t decimal_magnitude(std::string_view number) {
  // Digits are numbered from the left across the decimal point. In "0.005e2" there is one integer
  // digit, the 5 has index 3 and the exponent is 2, so the result is 1 - 3 - 1 + 2 = -1, as 0.5 is
  // 5e-1.
  std::int64_t integer_digits = 0;
  std::int64_t digit_index = 0;
  std::int64_t first_significant = -1;
  bool in_fraction = false;
  std::size_t i = 0;
  if (i < number.size() && number[i] == '-') ++i;
  for (; i < number.size(); ++i) {
    char c = number[i];
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (!is_digit(c)) break;
    if (c != '0' && first_significant < 0) first_significant = digit_index;
    if (!in_fraction) ++integer_digits;
    ++digit_index;
  }
  std::int64_t exponent = 0;
  if (i < number.size()) {  // at 'e' or 'E'
    ++i;
    bool negative = i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    // The bound ends the loop long before the multiplication could leave 64 bits.
    for (; i < number.size() && exponent < (std::int64_t{1} << 40); ++i) exponent = exponent * 10 + (number[i] - '0');
    if (negative) exponent = -exponent;
  }
  // A number of zeros only has no significant digit; the smallest value sorts it with the
  // underflows.
  if (first_significant < 0) return std::numeric_limits<std::int64_t>::min();
  return integer_digits - first_significant - 1 + exponent;
}

}  // namespace

// The kind decides which field is read. parse_number fills d for integers too, so a caller that
// wants a double can take d whatever the kind.
Value Number::to_value() const {
  switch (kind) {
    case Kind::unsigned_integer: return Value(u);
    case Kind::negative_integer: return Value(static_cast<long long>(i));
    default: return Value(d);
  }
}

// ---------------------------------------------------------------------------
// Positions and failures

Position TextReader::position_of(std::size_t offset) const {
  std::string_view consumed = text_.substr(0, offset);
  auto last_newline = consumed.rfind('\n');
  std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t lines = 0;
  for (std::size_t i = 0; i < start_of_line; ++i) {
    if (consumed[i] == '\n') ++lines;
  }
  return {1 + lines, offset - start_of_line};
}

Position TextReader::position() const { return position_of(pos_); }
// Counts the byte under the cursor as if it were consumed, so the error points at a byte that was
// looked at but not taken. At the end of the text there is no such byte and the result equals
// position().
Position TextReader::peek_position() const { return position_of(std::min(text_.size(), pos_ + 1)); }

ParseError TextReader::error(std::string message) const { return {std::move(message), position()}; }
ParseError TextReader::peek_error(std::string message) const { return {std::move(message), peek_position()}; }

// Returns false in every case, so that a step can record its error and give up in one return
// statement. Use this one when the offending byte has been consumed and fail_peek when the cursor
// still stands on it; the wrong choice shifts the reported column by one.
bool TextReader::fail(std::string message) {
  failure_ = error(std::move(message));
  return false;
}

bool TextReader::fail_peek(std::string message) {
  failure_ = peek_error(std::move(message));
  return false;
}

// Moves the stored error out, so it is to be called once for each failure.
ParseError TextReader::take_failure() { return std::move(failure_); }

// ---------------------------------------------------------------------------
// Small steps

int TextReader::skip_whitespace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    // Goes through unsigned char because a byte of 0x80 or more could otherwise come out negative
    // and be mistaken for the -1 that means end of text.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

bool TextReader::take_colon() {
  // Without a key waiting for its value there is nothing to take, which lets each read call this
  // first, be it for a member, an element or the top-level value.
  if (!colon_pending_) return true;
  int c = skip_whitespace();
  if (c == ':') {
    ++pos_;
    colon_pending_ = false;
    return true;
  }
  if (c < 0) return fail_peek(std::string(kEofObject));
  return fail_peek("expected `:`");
}

bool TextReader::enter_nesting() {
  // The budget is lowered before the test, so the level that would bring it to 0 is refused.
  // Callers do this while the cursor is still on the bracket, which makes the error point at it.
  if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
  // Marks the new level as having no entry yet. next_key and next_element compute the same index,
  // so each open level has its own flag and an inner container does not disturb the outer one's.
  first_[kRecursionLimit - remaining_depth_] = true;
  return true;
}

bool TextReader::parse_ident(std::string_view rest) {
  // The caller has already taken the first letter. Each byte is consumed before it is compared, so
  // the error position includes the wrong byte. What follows the word is not looked at: "nullx"
  // reads as null and leaves the x for the next step.
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail(std::string(kEofValue));
    if (text_[pos_++] != expected) return fail("expected ident");
  }
  return true;
}

// ---------------------------------------------------------------------------
// Strings

// Appends the string's content to `out`, one run between escapes at a time.
bool TextReader::parse_string(std::string& out) {
  // The cursor stands just after the opening quote. run_start marks the first byte not yet copied
  // to out.
  std::size_t run_start = pos_;
  bool malformed_utf8 = false;
  for (;;) {
    // Blocks of eight bytes are passed over as long as nothing in them needs attention. The single
    // steps below take over inside a block that does, and for the last bytes when fewer than eight
    // are left.
    for (;;) {
      while (text_.size() - pos_ >= 8 && !has_string_special(text_.data() + pos_, true)) pos_ += 8;
      if (pos_ >= text_.size()) break;
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      std::size_t length = utf8_sequence_length(text_, pos_);
      if (length == 0) {
        // Reported at the closing quote, once the string is known to be otherwise sound.
        malformed_utf8 = true;
        // Steps over the one bad byte and goes on looking for the closing quote, so that an
        // unclosed string, a bad escape or a control character further on is reported first.
        length = 1;
      }
      pos_ += length;
    }
    if (pos_ >= text_.size()) return fail(std::string(kEofString));
    std::string_view run = text_.substr(run_start, pos_ - run_start);
    char c = text_[pos_];
    if (c == '"') {
      out.append(run);
      ++pos_;
      if (malformed_utf8) return fail("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      // The plain run has to be copied before the escape is decoded, since parse_escape appends to
      // the same string. The next run starts after the escape.
      out.append(run);
      ++pos_;
      if (!parse_escape(out)) return false;
      run_start = pos_;
      continue;
    }
    // Taken first so that the position includes the control character. When it is a line break,
    // the error therefore lies at column 0 of the next line.
    ++pos_;
    return fail(std::string(kControlCharacter));
  }
}

bool TextReader::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return fail(std::string(kEofString));
  // The byte after the backslash is consumed before it is judged, so an invalid one is part of the
  // reported position.
  switch (text_[pos_++]) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': return parse_unicode_escape(out);
    default: return fail("invalid escape");
  }
}

bool TextReader::decode_hex_escape(std::uint32_t& out) {
  // Fewer than four bytes left counts as an unfinished string, whatever those bytes are. The
  // cursor moves to the end so that the error is placed there.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail(std::string(kEofString));
  }
  std::uint32_t n = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    int digit = hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
    // A wrong digit does not stop the loop: all four bytes are consumed first, and the error is
    // then placed after the whole escape. The value gathered meanwhile is thrown away.
    if (digit < 0) valid = false;
    n = (n << 4) | static_cast<std::uint32_t>(digit & 0xF);
  }
  pos_ += 4;
  if (!valid) return fail("invalid escape");
  out = n;
  return true;
}

bool TextReader::parse_unicode_escape(std::string& out) {
  std::uint32_t first = 0;
  if (!decode_hex_escape(first)) return false;
  // A trailing surrogate in first place has no leading one to join, so it is refused under the
  // same message.
  if (first >= 0xDC00 && first <= 0xDFFF) return fail(std::string(kLoneSurrogate));
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return true;
  }
  // A leading surrogate: the trailing one must follow as a second \u escape.
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return fail(std::string(kEofString));
    if (text_[pos_++] != expected) return fail(std::string(kEndOfHexEscape));
  }
  std::uint32_t second = 0;
  if (!decode_hex_escape(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return fail(std::string(kLoneSurrogate));
  append_utf8(out, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
  return true;
}

// ---------------------------------------------------------------------------
// Numbers

bool TextReader::parse_number(bool positive, Number& out) {
  // The caller has already consumed the minus sign of a negative number. Stepping back one byte
  // brings it into the text that parse_float_tail converts.
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= text_.size()) return fail(std::string(kEofValue));
  char first = text_[pos_++];
  std::uint64_t significand = 0;
  if (first == '0') {
    // A zero may not be followed by another digit, so "01" is refused, while "0", "0.5" and "0e1"
    // go on.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail_peek(std::string(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests whether the next digit still fits before it is added. 18446744073709551615 just
      // fits, as its last digit equals kMax % 10; with a 6 at the end the number becomes a float.
      // The digit is not consumed yet, so the tail scan picks it up.
      if (significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10)) {
        return parse_float_tail(positive, start, significand, out);  // too long for u64
      }
      ++pos_;
      significand = significand * 10 + digit;
    }
  } else {
    return fail(std::string(kInvalidNumber));
  }

  if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
    return parse_float_tail(positive, start, significand, out);
  }
  if (positive) {
    out.kind = Kind::unsigned_integer;
    out.u = significand;
    out.d = static_cast<double>(significand);
    return true;
  }
  // Beyond i64, and "-0", the number is a float.
  auto negated = static_cast<std::int64_t>(0 - significand);
  if (negated >= 0) {
    out.kind = Kind::floating;
    out.d = -static_cast<double>(significand);
    return true;
  }
  out.kind = Kind::negative_integer;
  out.i = negated;
  out.d = static_cast<double>(negated);
  return true;
}

// Scans the rest of a number that is a float (more integer digits, fraction,
// exponent) with the failures of the grammar, then converts the whole text
// with correct rounding.
bool TextReader::parse_float_tail(bool positive, std::size_t start, std::uint64_t significand, Number& out) {
  // Remembers whether a digit other than 0 occurs before the exponent. Only the case of an
  // oversized exponent needs it: "0e99999999999" is zero, while "1e99999999999" is out of range.
  bool nonzero = significand != 0;
  while (pos_ < text_.size() && is_digit(text_[pos_])) {
    nonzero = nonzero || text_[pos_] != '0';
    ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    std::size_t digits_start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      nonzero = nonzero || text_[pos_] != '0';
      ++pos_;
    }
    // At least one digit must follow the point; "1." at the end of the text is reported as an
    // early end, "1.x" as an invalid number.
    if (pos_ == digits_start) {
      return fail_peek(std::string(pos_ < text_.size() ? kInvalidNumber : kEofValue));
    }
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    bool positive_exponent = true;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      positive_exponent = text_[pos_] == '+';
      ++pos_;
    }
    if (pos_ >= text_.size()) return fail(std::string(kEofValue));
    char first = text_[pos_++];
    if (!is_digit(first)) return fail(std::string(kInvalidNumber));
    std::int32_t exponent = first - '0';
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      std::int32_t digit = text_[pos_++] - '0';
      // Exponents up to 2147483647 are gathered in full; with 2147483648 the last digit exceeds
      // kMax % 10 and this branch decides the result without a conversion.
      if (exponent >= kMax / 10 && (exponent > kMax / 10 || digit > kMax % 10)) {
        // An exponent beyond 32 bits: infinity is refused, anything else is zero.
        if (nonzero && positive_exponent) return fail(std::string(kOutOfRange));
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        out.kind = Kind::floating;
        // The sign survives in the zero, so "-1e-99999999999" reads as -0.0.
        out.d = positive ? 0.0 : -0.0;
        return true;
      }
      exponent = exponent * 10 + digit;
    }
  }

  // The text from start to the cursor has passed the grammar above, so from_chars meets only forms
  // that it accepts, the leading minus included.
  std::string_view number = text_.substr(start, pos_ - start);
  double value = 0;
  auto result = std::from_chars(number.data(), number.data() + number.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // from_chars gives the same error code for too large and too small, so the size of the number
    // decides: "1e400" has magnitude 400 and is refused, "1e-400" has -400 and becomes zero.
    if (decimal_magnitude(number) > 0) return fail(std::string(kOutOfRange));
    value = positive ? 0.0 : -0.0;
  } else if (std::isinf(value)) {
    return fail(std::string(kOutOfRange));
  }
  out.kind = Kind::floating;
  out.d = value;
  return true;
}

// ---------------------------------------------------------------------------
// Whole values

bool TextReader::parse_value(Value& out) {
  // Chooses by the first byte that is not blank. Words and strings are entered with that byte
  // consumed, numbers with only a minus sign consumed.
  int c = skip_whitespace();
  switch (c) {
    case -1: return fail_peek(std::string(kEofValue));
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      out = Value();
      return true;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      out = Value(false);
      return true;
    case '"':
      ++pos_;
      // The empty string is put in place first and then filled, so the text needs no further move
      // or copy.
      out = Value(std::string());
      return parse_string(out.as_string());
    case '[':
      if (!enter_nesting()) return false;
      ++pos_;
      out = Value(Array());
      if (!parse_array(out.as_array())) return false;
      // Reached only when the array closed properly; a failure inside leaves the level taken.
      leave_nesting();
      return true;
    case '{':
      if (!enter_nesting()) return false;
      ++pos_;
      out = Value(Object());
      if (!parse_object(out.as_object())) return false;
      leave_nesting();
      return true;
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    bool positive = c != '-';
    if (!positive) ++pos_;
    Number number;
    if (!parse_number(positive, number)) return false;
    out = number.to_value();
    return true;
  }
  return fail_peek("expected value");
}

// Elements and entries gather on stacks shared by all levels and move into a
// container of exact size once it closes: one allocation per container.
bool TextReader::parse_array(Array& out) {
  // Marks where this array's elements begin on the shared stack. A nested array pushes above the
  // mark and cuts the stack back before it returns, so when this one closes, the elements from the
  // mark to the end are its own. For "[[1],2]" the inner array takes the 1 off again before the
  // outer one pushes its two elements.
  const std::size_t mark = value_stack_.size();
  bool first = true;
  for (;;) {
    int c = skip_whitespace();
    if (c < 0) return fail_peek(std::string(kEofList));
    if (c == ']') break;
    if (!first) {
      if (c != ',') return fail_peek("expected `,` or `]`");
      ++pos_;
      c = skip_whitespace();
      if (c == ']') return fail_peek("trailing comma");
      if (c < 0) return fail_peek(std::string(kEofValue));
    }
    first = false;
    // Parsed into a local, not into a slot of the stack: a nested array pushes to the same stack
    // and may reallocate it meanwhile.
    Value element;
    if (!parse_value(element)) return false;
    value_stack_.push_back(std::move(element));
  }
  ++pos_;  // ']'
  out.reserve(value_stack_.size() - mark);
  for (auto it = value_stack_.begin() + static_cast<std::ptrdiff_t>(mark); it != value_stack_.end(); ++it) {
    out.push_back(std::move(*it));
  }
  value_stack_.resize(mark);
  return true;
}

bool TextReader::parse_object(Object& out) {
  // Works like the mark in parse_array, on the stack of entries.
  const std::size_t mark = entry_stack_.size();
  bool first = true;
  for (;;) {
    int c = skip_whitespace();
    if (c == '}') break;
    // A comma is accepted only after an entry. In "{," the first flag is still set, so the comma
    // falls through to the key check and is reported as "key must be a string".
    if (c == ',' && !first) {
      ++pos_;
      c = skip_whitespace();
    } else if (c < 0) {
      return fail_peek(std::string(kEofObject));
    } else if (first) {
      first = false;
    } else {
      return fail_peek("expected `,` or `}`");
    }
    if (c != '"') {
      if (c == '}') return fail_peek("trailing comma");
      if (c < 0) return fail_peek(std::string(kEofValue));
      return fail_peek("key must be a string");
    }
    ++pos_;
    std::string key;
    if (!parse_string(key)) return false;
    c = skip_whitespace();
    if (c != ':') return fail_peek(c < 0 ? std::string(kEofObject) : std::string("expected `:`"));
    ++pos_;
    Value value;
    if (!parse_value(value)) return false;
    entry_stack_.emplace_back(std::move(key), std::move(value));
  }
  ++pos_;  // '}'
  // Counts repeated keys as well, so it is an upper bound for the object's size.
  out.reserve(entry_stack_.size() - mark);
  for (auto it = entry_stack_.begin() + static_cast<std::ptrdiff_t>(mark); it != entry_stack_.end(); ++it) {
    // A repeated key keeps its first place; its value is replaced.
    out.insert_or_assign(std::move(it->first), std::move(it->second));
  }
  entry_stack_.resize(mark);
  return true;
}

// ---------------------------------------------------------------------------
// Skipping

bool TextReader::ignore_string() {
  // Checks less than parse_string: escapes must be well formed, but UTF-8 is not examined and
  // surrogates need no partner, because no text is produced.
  for (;;) {
    for (;;) {
      while (text_.size() - pos_ >= 8 && !has_string_special(text_.data() + pos_, false)) pos_ += 8;
      if (pos_ >= text_.size()) break;
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= text_.size()) return fail(std::string(kEofString));
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    // The byte is not consumed first, unlike in parse_string, so the reported position ends just
    // before it.
    if (c != '\\') return fail(std::string(kControlCharacter));
    ++pos_;
    if (pos_ >= text_.size()) return fail(std::string(kEofString));
    switch (text_[pos_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        std::uint32_t ignored = 0;
        if (!decode_hex_escape(ignored)) return false;
        break;
      }
      default: return fail("invalid escape");
    }
  }
}

bool TextReader::ignore_number() {
  auto peek_digit = [&] { return pos_ < text_.size() && is_digit(text_[pos_]); };
  // The zero byte stands for the end of the text and fails the digit tests below. A minus sign has
  // been consumed by the caller. Only the grammar is checked, not the range, so "1e999" can be
  // skipped though it cannot be read.
  char first = pos_ < text_.size() ? text_[pos_++] : '\0';
  if (first == '0') {
    if (peek_digit()) return fail_peek(std::string(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (peek_digit()) ++pos_;
  } else {
    return fail(std::string(kInvalidNumber));
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!peek_digit()) return fail_peek(std::string(kInvalidNumber));
    while (peek_digit()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    char digit = pos_ < text_.size() ? text_[pos_++] : '\0';
    if (!is_digit(digit)) return fail(std::string(kInvalidNumber));
    while (peek_digit()) ++pos_;
  }
  return true;
}

// Walks nested containers with a stack of open brackets instead of recursion,
// so skipping has no nesting limit.
bool TextReader::ignore_value() {
  // Three variables hold the nesting. enclosing is the container of the value about to be read,
  // open holds the ones further out, and frame is the container being handled in this round, or 0
  // after a scalar.
  std::string open;  // the brackets enclosing the current one
  char enclosing = 0;
  for (;;) {
    int c = skip_whitespace();
    char frame = 0;
    switch (c) {
      case -1: return fail_peek(std::string(kEofValue));
      case 'n': ++pos_; if (!parse_ident("ull")) return false; break;
      case 't': ++pos_; if (!parse_ident("rue")) return false; break;
      case 'f': ++pos_; if (!parse_ident("alse")) return false; break;
      case '-': ++pos_; if (!ignore_number()) return false; break;
      case '"': ++pos_; if (!ignore_string()) return false; break;
      case '[':
      case '{':
        // The container around the new one moves to the stack, and the new bracket becomes the
        // frame.
        if (enclosing != 0) open += enclosing;
        enclosing = 0;
        ++pos_;
        frame = static_cast<char>(c);
        break;
      default:
        if (!is_digit(c)) return fail_peek("expected value");
        if (!ignore_number()) return false;
    }

    bool accept_comma = false;
    // A scalar has just ended, so control returns to its container: the direct one if set,
    // otherwise the next on the stack. With neither, the scalar was the whole value.
    if (frame == 0) {
      if (enclosing != 0) {
        frame = std::exchange(enclosing, 0);
      } else if (!open.empty()) {
        frame = open.back();
        open.pop_back();
      } else {
        return true;
      }
      accept_comma = true;
    }

    // Closes as many containers as end here, one bracket a round, so "]]}" is handled without
    // reading a value in between. It leaves on a comma, or when a freshly opened container has
    // content.
    for (;;) {
      c = skip_whitespace();
      if (c == ',' && accept_comma) {
        // After this comma a closing bracket no longer counts as an end: "[1,]" fails at the next
        // value with "expected value", and an object fails at its next key.
        ++pos_;
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++pos_;
        if (open.empty()) return true;
        frame = open.back();
        open.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0) return fail_peek(std::string(frame == '[' ? kEofList : kEofObject));
      // A container that has just been opened does not accept a comma yet; there the byte belongs
      // to its first value or key and is left for the steps below.
      if (accept_comma) return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }

    // Key and colon are passed here, so that the top of the outer loop starts at a value for
    // arrays and objects alike.
    if (frame == '{') {
      c = skip_whitespace();
      if (c != '"') return fail_peek(c < 0 ? std::string(kEofObject) : std::string("key must be a string"));
      ++pos_;
      if (!ignore_string()) return false;
      c = skip_whitespace();
      if (c != ':') return fail_peek(c < 0 ? std::string(kEofObject) : std::string("expected `:`"));
      ++pos_;
    }
    enclosing = frame;
  }
}

// ---------------------------------------------------------------------------
// Describing a value of the wrong kind

bool TextReader::describe_next(std::string& out) {
  // Scalars are consumed while they are described, so an error raised afterwards lies behind them.
  // For an array or object only the kind is named and the cursor stays on the bracket.
  int c = skip_whitespace();
  switch (c) {
    case 'n': ++pos_; if (!parse_ident("ull")) return false; out = "null"; return true;
    case 't': ++pos_; if (!parse_ident("rue")) return false; out = "boolean `true`"; return true;
    case 'f': ++pos_; if (!parse_ident("alse")) return false; out = "boolean `false`"; return true;
    case '"': {
      ++pos_;
      std::string text;
      if (!parse_string(text)) return false;
      out = describe_unexpected(Value(std::move(text)));
      return true;
    }
    case '[': out = "sequence"; return true;
    case '{': out = "map"; return true;
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    bool positive = c != '-';
    if (!positive) ++pos_;
    Number number;
    if (!parse_number(positive, number)) return false;
    out = describe_unexpected(number.to_value());
    return true;
  }
  return fail_peek("expected value");
}

bool TextReader::invalid_type(std::string_view expected) {
  std::string unexpected;
  // When the value is itself malformed, its syntax error stays in failure_ and takes the place of
  // the type error. The result is false either way, which is why the reads ignore it and go
  // straight to take_failure().
  if (!describe_next(unexpected)) return false;
  return fail(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

// ---------------------------------------------------------------------------
// Public reads

std::optional<char> TextReader::peek_non_whitespace() {
  int c = skip_whitespace();
  // Takes a waiting colon if it is there. A missing one is not reported here: it stays pending,
  // and the next read fails on it.
  if (colon_pending_ && c == ':') {
    ++pos_;
    colon_pending_ = false;
    c = skip_whitespace();
  }
  if (c < 0) return std::nullopt;
  return static_cast<char>(c);
}

// Consumes the brace but leaves the nesting level as it is, unlike end_object.
bool TextReader::take_object_end() {
  if (skip_whitespace() != '}') return false;
  ++pos_;
  return true;
}

TextReader::Expected<char> TextReader::peek_value_start() {
  // Takes the pending colon but not the value, so a caller can choose the fitting read by the
  // first byte and then call it.
  if (!take_colon()) return std::unexpected(take_failure());
  int c = skip_whitespace();
  if (c < 0) return std::unexpected(peek_error(std::string(kEofValue)));
  return static_cast<char>(c);
}

TextReader::Expected<Value> TextReader::read_value() {
  Value value;
  // The colon has to go first; when it is missing, the value is not touched and the colon's error
  // is the one returned.
  if (!take_colon() || !parse_value(value)) return std::unexpected(take_failure());
  return value;
}

TextReader::Expected<void> TextReader::skip_value() {
  if (!take_colon() || !ignore_value()) return std::unexpected(take_failure());
  return {};
}

TextReader::Expected<std::string> TextReader::read_string(std::string_view expected) {
  if (!take_colon()) return std::unexpected(take_failure());
  int c = skip_whitespace();
  if (c < 0) return std::unexpected(peek_error(std::string(kEofValue)));
  std::string out;
  if (c != '"') {
    invalid_type(expected);
    return std::unexpected(take_failure());
  }
  ++pos_;
  if (!parse_string(out)) return std::unexpected(take_failure());
  return out;
}

TextReader::Expected<Number> TextReader::read_number(std::string_view expected) {
  if (!take_colon()) return std::unexpected(take_failure());
  int c = skip_whitespace();
  if (c < 0) return std::unexpected(peek_error(std::string(kEofValue)));
  if (c != '-' && !is_digit(c)) {
    invalid_type(expected);
    return std::unexpected(take_failure());
  }
  bool positive = c != '-';
  if (!positive) ++pos_;
  Number number;
  if (!parse_number(positive, number)) return std::unexpected(take_failure());
  return number;
}

TextReader::Expected<bool> TextReader::read_bool(std::string_view expected) {
  if (!take_colon()) return std::unexpected(take_failure());
  int c = skip_whitespace();
  if (c < 0) return std::unexpected(peek_error(std::string(kEofValue)));
  if (c == 't' || c == 'f') {
    ++pos_;
    if (!parse_ident(c == 't' ? "rue" : "alse")) return std::unexpected(take_failure());
    // c still holds the first letter, which decides the result now that the rest of the word has
    // matched.
    return c == 't';
  }
  invalid_type(expected);
  return std::unexpected(take_failure());
}

TextReader::Expected<void> TextReader::read_null(std::string_view expected) {
  if (!take_colon()) return std::unexpected(take_failure());
  int c = skip_whitespace();
  if (c < 0) return std::unexpected(peek_error(std::string(kEofValue)));
  if (c == 'n') {
    ++pos_;
    if (!parse_ident("ull")) return std::unexpected(take_failure());
    return {};
  }
  invalid_type(expected);
  return std::unexpected(take_failure());
}

TextReader::Expected<std::string> TextReader::consume_unexpected() {
  if (!take_colon()) return std::unexpected(take_failure());
  // The end of the text is checked here because describe_next would report it as "expected value".
  if (skip_whitespace() < 0) return std::unexpected(peek_error(std::string(kEofValue)));
  std::string out;
  if (!describe_next(out)) return std::unexpected(take_failure());
  return out;
}

bool TextReader::begin_container(char open, std::string_view expected) {
  if (!take_colon()) return false;
  int c = skip_whitespace();
  if (c < 0) return fail_peek(std::string(kEofValue));
  if (c != open) return invalid_type(expected);
  // Comes before the bracket is consumed, so that the recursion error points at it. The matching
  // end_object or end_array gives the level back.
  if (!enter_nesting()) return false;
  ++pos_;
  return true;
}

TextReader::Expected<void> TextReader::begin_object(std::string_view expected) {
  if (!begin_container('{', expected)) return std::unexpected(take_failure());
  return {};
}

TextReader::Expected<std::optional<std::string>> TextReader::next_key() {
  // A colon still pending means that the caller did not read the last value, so it is skipped
  // here. Callers can therefore ignore members they do not know.
  if (colon_pending_ && (!take_colon() || !ignore_value())) return std::unexpected(take_failure());
  bool& first = first_[kRecursionLimit - remaining_depth_];
  int c = skip_whitespace();
  // An empty result means that the object is finished. The brace stays in the text for end_object,
  // and a repeated call gives the same answer.
  if (c == '}') return std::optional<std::string>();
  if (c == ',' && !first) {
    ++pos_;
    c = skip_whitespace();
  } else if (c < 0) {
    return std::unexpected(peek_error(std::string(kEofObject)));
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  if (c == '}') return std::unexpected(peek_error("trailing comma"));
  if (c < 0) return std::unexpected(peek_error(std::string(kEofValue)));
  if (c != '"') return std::unexpected(peek_error("key must be a string"));
  ++pos_;
  std::string key;
  if (!parse_string(key)) return std::unexpected(take_failure());
  skip_whitespace();
  // The colon is only noted, not checked: a key without one fails at the next read, or at the next
  // next_key when that skips the value.
  colon_pending_ = true;
  return std::optional<std::string>(std::move(key));
}

TextReader::Expected<void> TextReader::end_object() {
  // Expects every value to have been read or skipped, as it is once next_key has returned an empty
  // result.
  int c = skip_whitespace();
  if (c == '}') {
    ++pos_;
    leave_nesting();
    return {};
  }
  if (c == ',') return std::unexpected(peek_error("trailing comma"));
  if (c < 0) return std::unexpected(peek_error(std::string(kEofObject)));
  return std::unexpected(peek_error("trailing characters"));
}

TextReader::Expected<void> TextReader::begin_array(std::string_view expected) {
  if (!begin_container('[', expected)) return std::unexpected(take_failure());
  return {};
}

TextReader::Expected<bool> TextReader::next_element() {
  bool& first = first_[kRecursionLimit - remaining_depth_];
  int c = skip_whitespace();
  if (c < 0) return std::unexpected(peek_error(std::string(kEofList)));
  // The bracket stays in the text for end_array, which also gives the level back.
  if (c == ']') return false;
  // On true the cursor stands at the element, and the caller has to read or skip it before calling
  // again. Unlike next_key, nothing is skipped here: an unread element would be met where a comma
  // is expected.
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  ++pos_;
  c = skip_whitespace();
  if (c == ']') return std::unexpected(peek_error("trailing comma"));
  if (c < 0) return std::unexpected(peek_error(std::string(kEofValue)));
  return true;
}

TextReader::Expected<void> TextReader::end_array() {
  int c = skip_whitespace();
  if (c == ']') {
    ++pos_;
    leave_nesting();
    return {};
  }
  if (c == ',') {
    // Looks past the comma to tell "[1,]", a trailing comma, from "[1,2]" closed too early, which
    // counts as trailing characters.
    ++pos_;
    c = skip_whitespace();
    return std::unexpected(peek_error(c == ']' ? "trailing comma" : "trailing characters"));
  }
  if (c < 0) return std::unexpected(peek_error(std::string(kEofList)));
  return std::unexpected(peek_error("trailing characters"));
}

TextReader::Expected<void> TextReader::finish() {
  // Any byte other than whitespace gives a result of 0 or more, so text such as "1 2" fails here
  // at the 2.
  if (skip_whitespace() >= 0) return std::unexpected(peek_error("trailing characters"));
  return {};
}

}  // namespace quaverlin::json
