/*
 * Chains four lookups, each feeding the next: the directory gives a session, its id a registry
 * entry, the entry a pull request number, and the project id a forge client. A lookup that fails
 * returns a finished response as the error value, so the code below it can rely on what was found.
 */
#include "mcp/review_connection.hpp"

#include <variant>

#include "forge_commands/forge_resolution.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::mcp {

std::expected<ReviewToolContext, JsonRpcResponse> connect_session_forge(const ToolCall& call,
                                                                        std::string_view directory) {
  auto session = call.resolve_session(directory);
  if (!session) return std::unexpected(unmanaged_directory_error(call, directory));
  auto registry = call.state.sessions();
  // No registry and an unknown id both end as nullopt, so they share one answer.
  auto entry = registry ? registry->get_session_state(session->session_id) : std::nullopt;
  if (!entry) return std::unexpected(call.failure("Session not found: " + session->session_id));
  if (!entry->pr_number) return std::unexpected(call.text("This session is not connected to a pull request."));
  auto resolved = forge_commands::resolve_forge_client(call.state, session->project_id,
                                                       forge_commands::RenewalEvents::quiet);
  if (!resolved) {
    return std::unexpected(call.failure("Failed to connect to the Git provider: " + resolved.error().display()));
  }
  return ReviewToolContext{session->session_id, session->project_id, *entry->pr_number, std::move(resolved->client)};
}

std::string_view forge_label(const forge::ForgeClient& client) {
  if (std::holds_alternative<forge::GitHubClient>(client)) return "github";
  // Whatever is neither of the two tested alternatives is labelled bitbucket, so a further client
  // type needs its own test here.
  if (std::holds_alternative<forge::GitLabClient>(client)) return "gitlab";
  return "bitbucket";
}

}  // namespace quaverlin::mcp
