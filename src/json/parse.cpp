/*
 * Runs a TextReader over the text: one value is read, then finish() checks that nothing but
 * whitespace is left, and the first failure of either is returned.
 */
#include "json/parse.hpp"

#include <fmt/format.h>

#include "json/text_reader.hpp"

namespace quaverlin::json {

std::string ParseError::to_string() const {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

std::expected<Value, ParseError> parse(std::string_view text) {
  TextReader reader(text);
  auto value = reader.read_value();
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

}  // namespace quaverlin::json
