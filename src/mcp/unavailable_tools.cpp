/*
 * Answers forge tools by running the checks that need no forge, then ending in a failure result.
 * The directory argument is read first, then resolved to a session, then the session's pull
 * request is looked up; the first check that fails decides the reply.
 */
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
  // Written on success only, so the caller may use `directory` only after a nullopt return.
  directory = *value;
  return std::nullopt;
}

}  // namespace

JsonRpcResponse forge_tool(const ToolCall& call, std::string_view name) {
  std::string directory;
  if (auto refused = read_directory(call, name == "get_review_threads" ? "Missing directory parameter"
                                                                         : "Missing parameters",
                                    directory)) {
    return *refused;
  }
  auto session = call.resolve_session(directory);
  if (!session) return unmanaged_directory_error(call, directory);
  // `list_checks` skips the lookup, so a session with no pull request still gets the forge failure
  // below.
  if (name != "list_checks") {
    auto db = call.state.db().try_get();
    if (!db) return call.error(kInternalError, "Database not initialized");
    auto pr = db->pool->fetch_optional("SELECT pr_number FROM sessions_v2 WHERE id = ?", {session->session_id},
                                       [](db::Row& r) { return r.optional_int64("pr_number"); });
    // Two levels are tested here, the query's result and the row; the third, tested next, is the
    // column, where NULL means no pull request and is answered as plain text, not as a failure.
    if (!pr || !*pr) return call.failure("Session not found: " + session->session_id);
    if (!**pr) return call.text("This session is not connected to a pull request.");
  }
  return call.failure("Failed to connect to the Git provider: no forge client is available in this build");
}

}  // namespace quaverlin::mcp
