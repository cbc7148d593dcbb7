#pragma once
// Reading records from JSON text in tests, with the reader's message on failure.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/parse.hpp"
#include "records/record.hpp"

namespace quaverlin::config_records::testing {

inline json::Value parse_json(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json::Value());
}

// T must be default-constructible for the fallback.
template <class T>
T read_ok(std::string_view json_text) {
  auto read = records::from_value<T>(parse_json(json_text));
  EXPECT_TRUE(read.has_value()) << json_text << "\n-> " << (read ? "" : read.error().to_string());
  return read.value_or(T{});
}

template <class T>
std::string read_error(std::string_view json_text) {
  auto read = records::from_value<T>(parse_json(json_text));
  EXPECT_FALSE(read.has_value()) << json_text;
  return read ? std::string() : read.error().to_string();
}

}  // namespace quaverlin::config_records::testing
