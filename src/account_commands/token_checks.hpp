#pragma once
// Checking credentials against their services: a token before it is saved
// (`verify_forge_token`, which stores nothing) and what a stored forge
// account may do (`check_forge_token_scopes`).

#include <optional>
#include <string>

#include "account_commands/account_records.hpp"
#include "commands/command_table.hpp"
#include "error/app_error.hpp"

namespace quaverlin::app {
class AppState;
}

namespace quaverlin::account_commands {

// "ok", or for Bitbucket the user name Bitbucket reports. `username` is the
// second credential where the kind needs one (Bitbucket user, Jira e-mail,
// Trello API key). `hostname` is the account's host for the kinds that live
// on the user's own host (GitHub Enterprise, GitLab, Taiga): GitHub and
// GitLab tokens are checked at "<host>/user" (the public hosts without
// one), a Taiga password by logging in there; without a host a Taiga
// password is not checked.
Result<std::string> verify_forge_token(app::AppState& state, std::string forge_type, std::string token,
                                       std::optional<std::string> username, std::optional<std::string> hostname);

Result<ForgeTokenCapabilities> check_forge_token_scopes(app::AppState& state, std::string token_id);

void register_token_check_commands(commands::CommandTable& table);

}  // namespace quaverlin::account_commands
