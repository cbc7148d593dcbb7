#pragma once
// A pull reader over JSON text. It reads the way a streaming deserializer does,
// so that a record read straight from text fails at the first fault it meets,
// with the exact message and the position of that fault. `json::parse` and the
// record codec's text reading are both built on it.
//
// Positions: `error()` reports the position of the last byte consumed;
// `peek_error()` the position of the next byte (the one being looked at).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/parse.hpp"
#include "json/value.hpp"

namespace quaverlin::json {

struct Number {
  Kind kind = Kind::unsigned_integer;  // unsigned_integer, negative_integer or floating
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

class TextReader {
 public:
  template <class T>
  using Expected = std::expected<T, ParseError>;

  explicit TextReader(std::string_view text) : text_(text) {}

  // Skips whitespace and returns the next byte without consuming it;
  // std::nullopt at the end of the text.
  std::optional<char> peek_non_whitespace();

  // Skips whitespace and returns the first byte of the next value, failing
  // with "EOF while parsing a value" at the end of the text.
  Expected<char> peek_value_start();

  // Reads one whole value of any kind (nested objects keep the first position
  // of a repeated key and its last value).
  Expected<Value> read_value();
  // Reads and discards one value, still checking that it is well formed.
  Expected<void> skip_value();

  Expected<std::string> read_string();  // the next value must be a string ("expected value"...)
  Expected<Number> read_number();       // the next value must be a number
  Expected<bool> read_bool();           // the next value must be true or false
  Expected<void> read_null();           // the next value must be null

  // Consumes the value at the current position and describes it for an
  // "invalid type" message: "null", "boolean `true`", "integer `5`",
  // "floating point `1.5`", "string \"x\"", "sequence", "map". For an array or
  // object only the opening byte is consumed.
  Expected<std::string> consume_unexpected();

  // Objects: consumes '{' (counting nesting depth: "recursion limit exceeded").
  Expected<void> begin_object();
  // The next key, or std::nullopt at '}' (which is then consumed by end_object()).
  // Handles ',' between entries, "trailing comma", "key must be a string",
  // "expected `,` or `}`", "EOF while parsing an object", and the ':' after the key.
  Expected<std::optional<std::string>> next_key();
  Expected<void> end_object();

  // Arrays: consumes '['.
  Expected<void> begin_array();
  // True when another element follows (consuming ','), false at ']'.
  Expected<bool> next_element();
  // Consumes ']'; fails with "trailing characters"-like errors of a list that
  // still has elements: "trailing comma", "expected `,` or `]`".
  Expected<void> end_array();

  // After the top-level value: only whitespace may follow ("trailing characters").
  Expected<void> finish();

  [[nodiscard]] ParseError error(std::string message) const;       // at the last consumed byte
  [[nodiscard]] ParseError peek_error(std::string message) const;  // at the next byte
  [[nodiscard]] Position position() const;
  [[nodiscard]] Position peek_position() const;
  [[nodiscard]] std::size_t offset() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t remaining_depth_ = kRecursionLimit;
};

}  // namespace quaverlin::json
