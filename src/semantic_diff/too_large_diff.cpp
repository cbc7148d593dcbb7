/*
 * Builds the refusal as a JSON object and, for callers that need text, serializes that same
 * object, so both forms carry the same fields.
 */
#include "semantic_diff/too_large_diff.hpp"

#include <string>
#include <utility>

#include "json/write.hpp"

namespace quaverlin::semantic_diff {

// Compares nothing: the caller has already decided that a side is past `limit`, and the numbers
// are reported as given.
json::Value too_large_diff_value(std::string_view shown, std::uint64_t old_size, std::uint64_t new_size,
                                 std::uint64_t limit) {
  json::Object too_large;
  too_large.insert_or_assign("isTooLarge", json::Value(true));
  // Copied into a string, so the value does not depend on the view's storage.
  too_large.insert_or_assign("filePath", json::Value(std::string(shown)));
  too_large.insert_or_assign("oldSize", json::Value(old_size));
  too_large.insert_or_assign("newSize", json::Value(new_size));
  too_large.insert_or_assign("sizeLimit", json::Value(limit));
  return json::Value(std::move(too_large));
}

records::JsonText too_large_diff_reply(std::string_view shown, std::uint64_t old_size, std::uint64_t new_size,
                                       std::uint64_t limit) {
  return records::JsonText{json::to_string(too_large_diff_value(shown, old_size, new_size, limit))};
}

}  // namespace quaverlin::semantic_diff
