#pragma once
#include <string_view>

namespace quaverlin::mcp {

// The catalogue document {"tools":[...]} as compact JSON text.
std::string_view tool_catalogue_text();

}  // namespace quaverlin::mcp
