#pragma once
// Reaching into nested objects of a JSON value by member names.

#include <initializer_list>
#include <string_view>

#include "json/value.hpp"

namespace quaverlin::json {

// The value under the object members `keys`, one level each; nullptr when
// a level is not an object or lacks its key.
inline const Value* find_path(const Value& root, std::initializer_list<std::string_view> keys) {
  const Value* here = &root;
  for (const auto key : keys) {
    here = here->find(key);
    if (here == nullptr) return nullptr;
  }
  return here;
}

}  // namespace quaverlin::json
