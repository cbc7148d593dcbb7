#pragma once
// How a value met in the wrong place is named in "invalid type" and
// "invalid value" messages.

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quaverlin::json {

// "null", "boolean `true`", "integer `5`", "integer `-5`",
// "floating point `1.5`" (NaN, inf and -inf as such), `string "x"`,
// "sequence", "map".
std::string describe_unexpected(const Value& value);

// Appends `text` between double quotes in debug form: \" \\ \t \r \n \0 as
// backslash escapes, other control, format, separator, unassigned and
// combining characters as \u{hex}; everything else as it stands. Bytes that
// are not UTF-8 come out as U+FFFD.
void write_debug_quoted(std::string& out, std::string_view text);

}  // namespace quaverlin::json
