/*
 * Passes the value trees built by to_json and to_json_pretty to the compact and indented JSON
 * writers.
 */
#include "records/record.hpp"

#include "json/write.hpp"

namespace quaverlin::records::detail {

std::string to_json_text(const json::Value& value) { return json::to_string(value); }

std::string to_json_pretty_text(const json::Value& value) { return json::to_pretty_string(value); }

}  // namespace quaverlin::records::detail
