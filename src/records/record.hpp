#pragma once
// The one record codec of the system. A record is a plain struct plus a
// constexpr `describe(records::tag<T>)` beside it (see describe.hpp); every
// JSON and YAML form of the record comes from that description.
//
// Reading rules, for every source:
// - A record is an object (keys matched exactly; unknown keys skipped with
//   their values; a field met twice, through its alias too, fails with
//   "duplicate field `k`"; afterwards the first required field missing in
//   declaration order fails with "missing field `k`") or, in JSON, an array
//   of its field values in declaration order ("invalid length i, expected
//   struct Name with n elements" when short of a field without default;
//   "invalid length len, expected fewer elements in array" when too long,
//   from text the reader's syntax error at the first surplus element).
// - Presence: std::optional members are optional (null or absent → nullopt;
//   in the array form their element must be there unless also defaulted);
//   .defaulted() / .defaulted_by(fn) fields take their default when absent;
//   other fields are required. Only optional fields accept null.
// - A std::optional<std::optional<T>> member tells the three apart: absent
//   (nullopt), null (an empty inner optional) and a value.
// - A std::pair is a two-element array ("a tuple of size 2").
// - Values are never converted between kinds; the first fault ends the read
//   with one message and nothing of the record is kept.
// - YAML: records must be mappings; plain scalars resolve by the YAML 1.2
//   core schema where a field wants a boolean or number, a text field takes
//   any scalar's text; ~, null, Null, NULL and an empty value make an
//   optional absent; an empty value reads as an empty record, list, map or
//   text; errors carry the dotted path of the value and its line and column.
//
// Writing: keys in declaration order; an empty optional as null unless
// .skip_if_none(); the other skip rules of describe.hpp leave keys out.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.hpp"
#include "records/codec.hpp"
#include "records/decoder.hpp"
#include "records/describe.hpp"
#include "records/ordered_map.hpp"
#include "records/read_error.hpp"
#include "records/yaml_limits.hpp"

namespace quaverlin::records {

namespace detail {
using DecodeBody = FunctionRef<Status(Decoder&)>;
Status decode_value(const json::Value& value, DecodeBody body);
// Strings and JSON values move out of `value` into the record.
Status decode_value_taking(json::Value& value, DecodeBody body);
// The whole text must be one JSON value, surrounded only by whitespace.
Status decode_json_text(std::string_view text, DecodeBody body);
// The whole text must be at most one YAML document within `limits`; none
// reads as an empty value.
Status decode_yaml_text(std::string_view text, DecodeBody body, const yaml::DocumentLimits& limits = {});

std::string to_json_text(const json::Value& value);
std::string to_json_pretty_text(const json::Value& value);
}  // namespace detail

// Writes a JSON value as a YAML document (block style, two-space indent).
std::string yaml_text(const json::Value& value);

// Reads T from a JSON value that stays with the caller. `word` replaces the
// expected-type word of a number ("usize").
template <class T>
std::expected<T, ReadError> from_value(const json::Value& value, std::string_view word = {}) {
  T out{};
  if (auto s = detail::decode_value(value, [&](Decoder& d) { return records::read(d, out, word); }); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return out;
}

// Reads T from a JSON value it takes over: texts and values move into the
// record; the value is left in an unspecified state either way.
template <class T>
std::expected<T, ReadError> from_value(json::Value&& value) {
  T out{};
  if (auto s = detail::decode_value_taking(value, [&](Decoder& d) { return records::read(d, out); }); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return out;
}

// Reads T straight from JSON text; errors carry their position.
template <class T>
std::expected<T, ReadError> from_json(std::string_view text) {
  T out{};
  if (auto s = detail::decode_json_text(text, [&](Decoder& d) { return records::read(d, out); }); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return out;
}

// Reads T from YAML text; an empty document reads as an empty mapping. A
// text over `limits` is refused before it is parsed (yaml_limits.hpp).
template <class T>
std::expected<T, ReadError> from_yaml(std::string_view text, const yaml::DocumentLimits& limits = {}) {
  T out{};
  if (auto s = detail::decode_yaml_text(text, [&](Decoder& d) { return records::read(d, out); }, limits); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return out;
}

template <class T>
json::Value to_value(const T& value) {
  return records::write(value);
}

// Compact JSON text: no whitespace between tokens.
template <class T>
std::string to_json(const T& value) {
  return detail::to_json_text(records::write(value));
}

// JSON text with two spaces of indent.
template <class T>
std::string to_json_pretty(const T& value) {
  return detail::to_json_pretty_text(records::write(value));
}

template <class T>
std::string to_yaml(const T& value) {
  return yaml_text(records::write(value));
}

// The name of an enumeration value ("" for a value outside its variants).
template <class E>
  requires Described<E>
std::string_view enum_name(E value) {
  for (const auto& e : description<E>.entries) {
    if (e.value == value) return e.name;
  }
  return {};
}

template <class E>
  requires Described<E>
std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& e : description<E>.entries) {
    if (e.name == name) return e.value;
  }
  return std::nullopt;
}

}  // namespace quaverlin::records
