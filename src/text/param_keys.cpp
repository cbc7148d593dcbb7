/*
 * Renames the top-level camelCase keys of a JSON object to snake_case and moves the values across.
 */
#include "text/param_keys.hpp"

#include "text/unicode_chars.hpp"

namespace quaverlin::text {

std::string camel_to_snake_case(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      if (i != 0) out += '_';
      out += ascii_lower(c);
    } else {
      out += c;
    }
  }
  return out;
}

json::Value snake_case_param_keys(json::Value params) {
  if (!params.is_object()) return params;
  json::Object converted;
  converted.reserve(params.as_object().size());
  for (auto& [key, value] : params.as_object()) {
    // "fooBar" and "foo_bar" both come out as "foo_bar", so the second must overwrite the first's
    // value.
    converted.insert_or_assign(camel_to_snake_case(key), std::move(value));
  }
  return converted;
}

}  // namespace quaverlin::text
