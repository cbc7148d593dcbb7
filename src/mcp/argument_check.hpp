#pragma once
// The arguments of a tool call checked against the input schema the
// catalogue lists for that tool: each member given must have the schema's
// type, one of its values when it lists them, and lie within its bounds.
// Members left out are the tool's to require (each says which is missing).

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quaverlin::mcp {

// What is wrong with `arguments` for the tool `tool`, as "`name` must be
// ..."; none when they fit its schema (or the tool has none).
std::optional<std::string> argument_mismatch(std::string_view tool, const std::optional<json::Value>& arguments);

}  // namespace quaverlin::mcp
