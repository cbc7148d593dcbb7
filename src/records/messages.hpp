#pragma once
// The texts of reading failures, shared by every source of records.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quaverlin::records {

// "invalid type: <unexpected>, expected <expected>"
std::string invalid_type(std::string_view unexpected, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>"
std::string invalid_value(std::string_view unexpected, std::string_view expected);
// "invalid length <length>, expected <expected>"
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);    // "missing field `key`"
std::string duplicate_field(std::string_view key);  // "duplicate field `key`"
// "unknown variant `name`, expected `a` or `b`" (see variant_choices).
std::string unknown_variant(std::string_view name, std::span<const std::string_view> choices);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string variant_choices(std::span<const std::string_view> choices);

std::string record_text(std::string_view name);  // "struct Name"
// "struct Name with 3 elements" ("with 1 element" for one field).
std::string record_length_text(std::string_view name, std::size_t fields);

// Descriptions of unexpected values: "integer `5`", "integer `-1`",
// "floating point `1.0`", "string \"x\"".
std::string describe_unsigned(std::uint64_t n);
std::string describe_negative(std::int64_t n);
std::string describe_float(double d);
std::string describe_string(std::string_view s);

}  // namespace quaverlin::records
