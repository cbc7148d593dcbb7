#pragma once
// The signed-in user the front end reports: kept in the application state
// and, for the analytics client, its id in the data folder.

#include <optional>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "error/app_error.hpp"

namespace quaverlin::app {
class AppState;
}

namespace quaverlin::account_commands {

// Both texts are trimmed of white space; the identity is kept only when
// neither is then empty, else it is cleared (and the stored id removed).
// The user's id and organisations are stored as the account this device's
// key is published for (the organisations kept for the same user when none
// are given); signing out removes them. Signing out, or another user, also
// closes the sync connection made for the previous account, ends this
// device's shares and leaves the sessions it joined.
Result<void> set_current_user_identity(app::AppState& state, std::string user_id, std::string display_name,
                                       std::optional<std::vector<std::string>> org_ids = std::nullopt);

// A desktop row: the web remote does not set who is signed in.
void register_user_identity_commands(commands::CommandTable& table);

}  // namespace quaverlin::account_commands
