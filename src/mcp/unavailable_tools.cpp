#include "mcp/unavailable_tools.hpp"

namespace quaverlin::mcp {

namespace {

// The record tools answer "Missing parameters" when the call has no
// arguments, the key tools "Missing directory argument".
std::optional<JsonRpcResponse> read_directory(const ToolCall& call, std::string_view missing_arguments,
                                              std::string& directory) {
  if (!call.arguments) return call.error(kInvalidParams, missing_arguments);
  auto value = call.string_arg("directory");
  if (!value) {
    if (!call.arguments->is_object()) {
      return call.error(kInvalidParams, "Invalid parameters: invalid type: expected struct, found other");
    }
    return call.error(kInvalidParams, "Invalid parameters: missing field `directory`");
  }
  directory = *value;
  return std::nullopt;
}

}  // namespace

JsonRpcResponse issue_tool(const ToolCall& call, std::string_view name) {
  std::string directory;
  if (auto refused = read_directory(call,
                                    name == "get_issue_details" || name == "get_issue_tracker_capabilities"
                                        ? "Missing directory parameter"
                                        : "Missing parameters",
                                    directory)) {
    return *refused;
  }
  auto project = call.find_project(directory);
  if (!project) return call.failure("No project found for directory: " + directory);
  return call.failure("Failed to connect to issue tracker: Invalid operation: No issue tracker configured for this project");
}


}  // namespace quaverlin::mcp
