#pragma once
// The workspace tools: what state the agent's folder is in.

#include <cstdint>
#include <filesystem>

#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

JsonRpcResponse workspace_status(const ToolCall& call);
// The changes of a git checkout folder against HEAD, untracked files included.
JsonRpcResponse workspace_diff(const ToolCall& call);
// One semantic summary per changed file of a git checkout folder (or of the
// one file `path` names), joined by line feeds.
JsonRpcResponse workspace_semantic_summary(const ToolCall& call);

// Files below `folder`, links counted as files and never followed; a folder
// that cannot be listed counts 0.
std::uint64_t count_workspace_files(const std::filesystem::path& folder);

}  // namespace quaverlin::mcp
