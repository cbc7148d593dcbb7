/*
 * Builds the wording of reading failures from plain text and numbers, keeping no state and adding
 * no position. A message is usually made in two steps: one function describes the value that was
 * found, and its result goes in as the unexpected part of an invalid type or invalid value
 * sentence. With integer `256` and the word u8 this gives "invalid value: integer `256`, expected
 * u8".
 */
#include "records/messages.hpp"

#include <fmt/format.h>

#include "json/unexpected.hpp"
#include "json/write.hpp"
#include "text/utf8.hpp"

namespace quaverlin::records {

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// No choices gives an empty text, which would leave a sentence ending in "expected ";
// unknown_variant handles that case before calling here.
std::string variant_choices(std::span<const std::string_view> choices) {
  switch (choices.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", choices[0]);
    case 2: return fmt::format("`{}` or `{}`", choices[0], choices[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", choices[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> choices) {
  if (choices.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, variant_choices(choices));
}

std::string record_text(std::string_view name) { return fmt::format("struct {}", name); }

// Only a count of exactly one drops the plural, so zero fields reads "with 0 elements".
std::string record_length_text(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

std::string describe_unsigned(std::uint64_t n) { return fmt::format("integer `{}`", n); }

std::string describe_negative(std::int64_t n) { return fmt::format("integer `{}`", n); }

std::string describe_float(double d) { return fmt::format("floating point `{}`", json::format_double(d)); }

// A long value is quoted only in part: the message is shown and logged, and
// the value may be a whole file read by mistake.
std::string describe_string(std::string_view s) {
  constexpr std::size_t kQuoted = 60;
  std::string out = "string ";
  // The limit counts bytes, and a text of exactly 60 is still quoted whole.
  const std::string_view shown = s.size() > kQuoted ? text::utf8_prefix(s, kQuoted) : s;
  json::write_debug_quoted(out, shown);
  // The count comes from the prefix itself, not from kQuoted, as a prefix that stops before a
  // split character is shorter. For 200 ASCII bytes the note reads "(first 60 of 200 bytes)".
  if (shown.size() < s.size()) out += fmt::format(" (first {} of {} bytes)", shown.size(), s.size());
  return out;
}

}  // namespace quaverlin::records
