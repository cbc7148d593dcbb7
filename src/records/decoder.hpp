#pragma once
// The source a record is read from. One engine reads every record, list, map
// and enumeration through this interface; the three sources (a JSON value,
// JSON text, a YAML document) differ only in how they find the next value
// and where their errors point. Hand-written field rules use it too.
//
// Protocol: every value is read by exactly one call that takes it whole
// (a read_* call, skip_value, consume_null returning true) or by a
// begin_*/next_*/end_* bracket. After next_field returned a key or
// next_element/next_entry returned true, the next value is that entry's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "records/read_error.hpp"

namespace quaverlin::records {

enum class RecordForm { object, array };

// The kind of the next value, for rules that accept several shapes. Numbers
// are not told apart here: reading one tells integer from floating point.
enum class ValueKind { null, boolean, number, string, sequence, map };

class Decoder {
 public:
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  virtual ~Decoder() = default;

  virtual Read<ValueKind> peek_kind() = 0;
  // True (and the value is taken) when the next value is null, or in YAML one
  // of the null forms; false leaves the value in place.
  virtual Read<bool> consume_null() = 0;

  virtual Status read_string(std::string& out) = 0;
  virtual Status read_bool(bool& out) = 0;
  // An integer from 0 to `max`; `word` names the type in messages ("u16").
  virtual Status read_unsigned(std::uint64_t max, std::string_view word, std::uint64_t& out) = 0;
  virtual Status read_signed(std::int64_t min, std::int64_t max, std::string_view word,
                             std::int64_t& out) = 0;
  virtual Status read_float(std::string_view word, double& out) = 0;
  // Any value, kept as it stands.
  virtual Status read_any(json::Value& out) = 0;
  virtual Status skip_value() = 0;

  // `expected` names the list in the message when the value is no list.
  virtual Status begin_list(std::string_view expected = "a sequence") = 0;
  virtual Read<bool> next_element() = 0;
  virtual Status end_list() = 0;
  // Closes a list read as a fixed number of elements (a tuple). A non-empty
  // `fault` is returned as the error, placed where the list ends; elements
  // left over fail with "invalid length <n>, expected fewer elements in array"
  // (from text: the reader's error at the first one left).
  virtual Status end_tuple(std::string_view fault) = 0;

  // Maps with text keys.
  virtual Status begin_map() = 0;
  virtual Read<bool> next_entry(std::string& key) = 0;
  virtual Status end_map() = 0;

  // A record named `name` (for "struct <name>"): an object, or an array of
  // its field values (the array form is read with next_element).
  virtual Read<RecordForm> begin_record(std::string_view name) = 0;
  // Object form: the next key (valid until the next call), or nothing at the end.
  virtual Read<std::optional<std::string_view>> next_field() = 0;
  // Closes the record. A non-empty `fault` (a missing field, a short array)
  // is returned as the error, placed where the record ends. In the array
  // form, elements left over are an error of their own.
  virtual Status end_record(RecordForm form, std::string_view fault) = 0;

  // An enumeration value: a name, or an object of one entry whose key is the
  // name and whose value is the content. Returns true when content follows;
  // the content is then read (read_unit for a variant without content, or
  // as the variant's type) and closed with end_variant.
  virtual Read<bool> begin_variant(std::string_view enum_name, std::string& name) = 0;
  virtual Status read_unit() = 0;
  virtual Status end_variant() = 0;

  // An error at the value last taken (or being looked at).
  virtual ReadError fail(std::string message) = 0;
  // Takes the next value and fails with "invalid type: <it>, expected <expected>".
  virtual ReadError fail_unexpected(std::string_view expected) = 0;
  // A fault the record finds among its entries (a duplicate field), just
  // after the key. Text places it after the record's closing brace when
  // that brace comes next.
  virtual ReadError fail_in_record(std::string message) { return fail(std::move(message)); }
};

}  // namespace quaverlin::records
