#pragma once
// get_library_source: the path of a shallow checkout of a library's source,
// for the agent to read with its own file tools.

#include <filesystem>
#include <string_view>

#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

JsonRpcResponse get_library_source(const ToolCall& call);

// The folder of the innermost project that is or holds `directory` (both
// resolved), else `directory` as given: where the project's manifests are
// looked for on a call with the installation's own token (a session's
// agent has them read in its own session's folder alone).
std::filesystem::path library_project_root(app::AppState& state, std::string_view directory);

}  // namespace quaverlin::mcp
