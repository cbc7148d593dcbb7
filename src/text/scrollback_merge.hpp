#pragma once
// Joining the terminal scrollback kept in the database with the scrollback
// held in memory, which usually starts with the end of the stored one.

#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::text {

// No stored text: `live`. Either empty: `stored`. Otherwise `stored`
// followed by `live` without its longest prefix that ends `stored`.
// Linear in the lengths.
std::string merge_optional_strings(const std::optional<std::string>& stored, std::string_view live);

}  // namespace quaverlin::text
