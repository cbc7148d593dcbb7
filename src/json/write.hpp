#pragma once
// Writing a Value as JSON text: compact, or pretty with two spaces of indent.

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quaverlin::json {

std::string to_string(const Value& value);
std::string to_pretty_string(const Value& value);

void write_compact(std::string& out, const Value& value);
// `indent` is the nesting level of `value` (two spaces each): its members are
// indented one level deeper and its closing bracket at `indent`.
void write_pretty(std::string& out, const Value& value, int indent = 0);

// Appends `text` as a quoted JSON string: `"` and `\` escaped, \b \f \n \r \t,
// other control characters as \u00XX; everything else, non-ASCII included,
// unchanged, except that each byte starting no well-formed UTF-8 sequence
// becomes U+FFFD.
void write_quoted(std::string& out, std::string_view text);

// Shortest text that reads back as the same double, always with a fraction or
// an exponent: 45.0, 0.1, 1e21, 1.5e-7. Non-finite values are written as null
// by the writers; this function renders them as NaN, inf and -inf.
std::string format_double(double d);

}  // namespace quaverlin::json
