#pragma once
// The connected forge client of a project: the forge identity read from its
// repository's origin, and the account whose token the client carries.
//
// A token goes only to the host of its own account: the project's recorded
// account is used when its host is the origin's host, else the first
// account (by label) saved for that host, which is then recorded on the
// project. An account of another host is never used, whatever the project
// names.

#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "forge/forge_client.hpp"
#include "forge/remote_url.hpp"
#include "http_fetch/url_parts.hpp"

namespace quaverlin::forge_commands {

struct ResolvedForge {
  forge::ForgeClient client;
  forge::ForgeInfo info;
  std::string account_id;
};

// Host names compare without regard to ASCII letter case (the transport's one rule).
using http_fetch::same_host;

// Whether an OAuth renewal made while resolving sends the account events
// ("forge:tokens_changed", "forge:reconnect_needed"). Calls an agent makes
// through the MCP server renew quietly: the user did not ask for them, and a
// reconnect prompt belongs to what the user does in the window. A quiet
// renewal still stores the renewed token.
enum class RenewalEvents { send, quiet };

// Fails with "Database not initialized", "Project not found: <id>",
// "Failed to open repo: <cause>", "No origin remote found", "Cannot detect
// the Git provider from the remote URL", "No account saved for <host>. Add
// one in Settings > Accounts.", "Accounts are saved for <host> on several
// ports (…)" for an SSH origin that does not say which one serves it, or
// the OAuth renewal's error.
Result<ResolvedForge> resolve_forge_client(app::AppState& state, const std::string& project_id,
                                           RenewalEvents renewal_events = RenewalEvents::send);

}  // namespace quaverlin::forge_commands
