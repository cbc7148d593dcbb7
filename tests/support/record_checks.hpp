#pragma once
// Reading records in tests: the value read, or the reader's message, with the
// input and the message in the report when the outcome is not the one expected.
// Header-only; a test program that includes it links quaverlin_records,
// quaverlin_json and GoogleTest.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "json/parse.hpp"
#include "json/value.hpp"
#include "records/record.hpp"

namespace quaverlin::testing {

// The decoded value; a failure is reported with the input and its message.
template <class T, class E>
T expect_decoded(std::expected<T, E> decoded, std::string_view input) {
  EXPECT_TRUE(decoded.has_value()) << input << "\n-> " << (decoded ? "" : decoded.error().to_string());
  return decoded ? std::move(*decoded) : T{};
}

// The decoding message; a success is reported with the input.
template <class T, class E>
std::string expect_decode_error(const std::expected<T, E>& decoded, std::string_view input) {
  EXPECT_FALSE(decoded.has_value()) << input;
  return decoded ? std::string() : decoded.error().to_string();
}

inline json::Value parse_json(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json::Value());
}

// T read from the parsed JSON text.
template <class T>
T read_ok(std::string_view json_text) {
  return expect_decoded(records::from_value<T>(parse_json(json_text)), json_text);
}

// The message of reading T from the parsed JSON text.
template <class T>
std::string read_error(std::string_view json_text) {
  return expect_decode_error(records::from_value<T>(parse_json(json_text)), json_text);
}

// The record's written values in array form, with one more element.
template <class T>
std::string array_one_too_long(const T& record) {
  const json::Value written = records::to_value(record);
  json::Array values;
  for (const auto& [key, value] : written.as_object()) values.push_back(value);
  values.emplace_back(true);
  return records::to_json(json::Value(std::move(values)));
}

}  // namespace quaverlin::testing
