#pragma once
// The answer to `tools/list`: every tool agents may call, with its description
// and the JSON schema of its arguments. The same document on every call.

#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace quaverlin::mcp {

// {"tools":[...]}: a new value on every call, owned by the caller.
json::Value build_tools_list();

// The tool names in catalogue order.
const std::vector<std::string>& catalogue_tool_names();

}  // namespace quaverlin::mcp
