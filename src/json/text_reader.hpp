#pragma once
// A pull reader over JSON text. It reads the way a streaming deserializer does,
// so that a record read straight from text fails at the first fault it meets,
// with the exact message and the position of that fault. `json::parse` and the
// record codec's text reading are both built on it.
//
// Positions. The reader keeps an offset: the number of bytes consumed so far.
// - `error()` reports the last consumed byte: line from 1, column = bytes of
//   that line consumed so far (so the column of the last consumed byte; 0 when
//   that byte was a newline).
// - `peek_error()` reports the next byte, the one being looked at (at the end
//   of the text, the end itself).
// Every failure this reader returns says below which of the two it uses.
//
// Failures the caller finds itself go through `error()` at the point where a
// streaming deserializer finds them:
// - a value of the right kind but a wrong range: right after the read;
// - "duplicate field": right after next_key() (which has skipped the
//   whitespace after the key, as the deserializer does);
// - "missing field": after end_object() consumed the '}';
// - an array form that is too short ("invalid length"): after end_array()
//   consumed the ']'.
//
// Whitespace is space, tab, newline and carriage return; it is consumed when
// skipped, so it moves `error()` positions.
//
// Objects. `next_key()` stops after the key and the whitespace after it; the ':' is
// read by whatever reads the entry's value next (any read_*, skip_value,
// consume_unexpected, begin_*, peek_value_start, and peek_non_whitespace when
// it finds the ':'). A missing ':' therefore fails at the value read, after
// the caller had a chance to refuse the key ("duplicate field"): "expected
// `:`" at the byte found instead, "EOF while parsing an object" at the end,
// both peek_error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/parse.hpp"
#include "json/value.hpp"

namespace quaverlin::json {

// A number as read: its class decides the field: unsigned (no sign, fraction
// or exponent, up to u64 max) fills `u`; negative (minus sign, no fraction or
// exponent, down to i64 min) fills `i`; floating (everything else, "-0"
// included) fills `d`. `d` also holds the nearest double of an integer.
struct Number {
  Kind kind = Kind::unsigned_integer;  // unsigned_integer, negative_integer or floating
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;

  [[nodiscard]] Value to_value() const;
};

class TextReader {
 public:
  template <class T>
  using Expected = std::expected<T, ParseError>;

  // The reader keeps a view: `text` must outlive it.
  explicit TextReader(std::string_view text) : text_(text) {}

  // Skips whitespace (and the ':' after a key, when it is there) and returns
  // the next byte without consuming it; std::nullopt at the end of the text.
  std::optional<char> peek_non_whitespace();

  // Skips whitespace and consumes a '}' that comes next, as a streaming
  // deserializer does when it closes an object after its visitor failed;
  // a failure found among the entries is then placed after the '}'. Returns
  // whether it consumed one.
  bool take_object_end();

  // Skips whitespace and returns the first byte of the next value, failing
  // with "EOF while parsing a value" at the end of the text (peek_error).
  Expected<char> peek_value_start();

  // Reads one whole value of any kind. A key repeated inside an object keeps
  // its first position and its last value. Failures of malformed text at the
  // positions listed for the pieces below; "recursion limit exceeded" at the
  // '[' or '{' that goes one level too deep (peek_error).
  Expected<Value> read_value();
  // Reads and discards one value, still checking that it is well formed. This
  // is looser than read_value, as a streaming deserializer's skipping is: no
  // nesting limit, no check of UTF-8 or surrogates inside strings, no range
  // check of numbers; "[1,]" fails with "expected value" at the ']',
  // "{\"a\":1,}" with "key must be a string" at the '}', a lone "-" with
  // "invalid number", and a control character in a string is reported at the
  // byte before it.
  Expected<void> skip_value();

  // Each of these reads the next value, which must be of its kind. Another
  // kind of value is consumed (only the opening byte not, for '[' and '{')
  // and fails with "invalid type: <unexpected>, expected <expected>" at
  // error(). Syntax failures inside the value come out as such.
  // Strings: "EOF while parsing a string" at the end; a control character at
  // that character (error()); "invalid escape" at the escaped letter, or
  // after the four digits of a bad \u escape (error()); "lone leading
  // surrogate in hex escape" after the four digits of a trailing surrogate
  // without a leading one, or of the escape after a leading surrogate that is
  // not a trailing one (error()); "unexpected end of hex escape" at the byte
  // after a leading surrogate's escape that is not the '\' or 'u' of a second
  // escape (error()); "invalid unicode code point" (bytes that are not UTF-8)
  // at the closing quote (error()).
  Expected<std::string> read_string(std::string_view expected = "a string");
  // Numbers: "invalid number" at the first byte that breaks the number (a
  // second leading zero and a missing fraction digit at peek_error, others at
  // error()); "EOF while parsing a value" when the text ends inside it;
  // "number out of range" at the last digit (error()) for a magnitude beyond
  // the largest double. A successful read stops at error() = the last digit.
  Expected<Number> read_number(std::string_view expected = "a number");
  // true/false/null: "expected ident" at the first wrong letter (error()),
  // "EOF while parsing a value" at the end of the text.
  Expected<bool> read_bool(std::string_view expected = "a boolean");
  Expected<void> read_null(std::string_view expected = "unit");

  // Consumes the value at the current position and describes it for an
  // "invalid type" message: "null", "boolean `true`", "integer `5`",
  // "floating point `1.5`", "string \"x\"", "sequence", "map". For an array or
  // object nothing is consumed, so error() still points at the byte before
  // the '[' or '{'. A byte that starts no value fails with "expected value"
  // (peek_error); the end of the text with "EOF while parsing a value".
  Expected<std::string> consume_unexpected();

  // Objects: consumes '{' (one nesting level: "recursion limit exceeded" at
  // the '{', peek_error). Another value fails like read_string with
  // `expected`.
  Expected<void> begin_object(std::string_view expected = "a map");
  // The next key, or std::nullopt when '}' is next (not consumed; end_object()
  // consumes it). Failures, all at peek_error: "EOF while parsing an object",
  // "expected `,` or `}`" (no ',' after an entry), "trailing comma" (",}"),
  // "key must be a string", "EOF while parsing a value" (text ends after ',').
  // Stops after the key's closing quote and the whitespace after it; see the
  // note on ':' above. Calling it again without reading the entry's value
  // skips that value.
  Expected<std::optional<std::string>> next_key();
  // Consumes '}' (peek_error otherwise: "trailing comma" at a ',', "trailing
  // characters" at another byte, "EOF while parsing an object").
  Expected<void> end_object();

  // Arrays: consumes '[' (one nesting level, as begin_object).
  Expected<void> begin_array(std::string_view expected = "a sequence");
  // True when another element follows (consuming the ',' before it), false
  // when ']' is next (not consumed). Failures at peek_error: "EOF while
  // parsing a list", "expected `,` or `]`", "trailing comma" (",]"),
  // "EOF while parsing a value" (text ends after ',').
  Expected<bool> next_element();
  // Consumes ']'. When elements remain (the caller wanted fewer): "trailing
  // comma" at the ']' of ",]", "trailing characters" at the first byte of the
  // next element; "EOF while parsing a list" at the end. All peek_error.
  Expected<void> end_array();

  // After the top-level value: only whitespace may follow ("trailing
  // characters" at the first other byte, peek_error).
  Expected<void> finish();

  [[nodiscard]] ParseError error(std::string message) const;       // at the last consumed byte
  [[nodiscard]] ParseError peek_error(std::string message) const;  // at the next byte
  [[nodiscard]] Position position() const;
  [[nodiscard]] Position peek_position() const;
  [[nodiscard]] std::size_t offset() const { return pos_; }

 private:
  // Internal steps return false on failure, leaving it in failure_.
  bool fail(std::string message);       // at error()
  bool fail_peek(std::string message);  // at peek_error()
  int skip_whitespace();                // the next byte, or -1 at the end
  bool take_colon();
  bool enter_nesting();
  void leave_nesting() { ++remaining_depth_; }
  bool parse_ident(std::string_view rest);
  bool parse_value(Value& out);
  bool parse_array(Array& out);
  bool parse_object(Object& out);
  bool parse_string(std::string& out);  // after the opening quote
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool decode_hex_escape(std::uint32_t& out);
  bool parse_number(bool positive, Number& out);  // after the sign
  bool parse_float_tail(bool positive, std::size_t start, std::uint64_t significand, Number& out);
  bool ignore_value();
  bool ignore_string();
  bool ignore_number();
  bool describe_next(std::string& out);
  bool invalid_type(std::string_view expected);
  bool begin_container(char open, std::string_view expected);
  [[nodiscard]] Position position_of(std::size_t offset) const;
  ParseError take_failure();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t remaining_depth_ = kRecursionLimit;
  bool colon_pending_ = false;
  // Per open container level: whether its first entry is still to come.
  std::array<bool, kRecursionLimit + 1> first_{};
  ParseError failure_;
  // Elements and entries of the arrays and objects being read by read_value.
  std::vector<Value> value_stack_;
  std::vector<Object::Entry> entry_stack_;
};

}  // namespace quaverlin::json
