#pragma once
// Reading JSON text into a Value, with the system's exact error texts and positions.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quaverlin::json {

// Line counted from 1; column in bytes counted from 1 (0 when the failure was
// found before the first byte of its line).
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
};

struct ParseError {
  std::string message;  // e.g. "expected `,` or `}`"
  Position position;
  // "<message> at line L column C"
  [[nodiscard]] std::string to_string() const;
};

inline constexpr std::size_t kRecursionLimit = 128;

// The whole text must be one value, optionally surrounded by whitespace
// ("trailing characters" otherwise). A repeated key replaces the earlier
// value and keeps the earlier position.
std::expected<Value, ParseError> parse(std::string_view text);

}  // namespace quaverlin::json
