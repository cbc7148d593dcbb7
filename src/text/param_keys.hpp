#pragma once
// The web remote receives the front end's camelCase argument keys and reads
// snake_case ones.

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quaverlin::text {

// Each ASCII capital becomes "_" and its lower-case letter (only the letter
// at the start); runs of capitals get no special treatment:
// "sessionId" → "session_id", "URL" → "u_r_l".
std::string camel_to_snake_case(std::string_view key);

// The top-level keys of an object converted; values, nested objects
// included, unchanged. When two keys convert alike, the later value wins at
// the earlier position. Anything but an object passes unchanged.
json::Value snake_case_param_keys(json::Value params);

}  // namespace quaverlin::text
