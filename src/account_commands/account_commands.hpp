#pragma once
// The connected accounts as the user manages them: save, list (tokens
// masked), update, delete (refused while a project uses the account) and
// replace one account by another of the same provider and host. Every change
// is announced with "forge:tokens_changed".

#include <optional>
#include <string>
#include <vector>

#include "account_commands/account_records.hpp"
#include "commands/command_table.hpp"
#include "db/forge_tokens.hpp"
#include "error/app_error.hpp"

namespace quaverlin::app {
class AppState;
}

namespace quaverlin::account_commands {

// The host as stored: leading "https://" and "http://" and trailing "/"
// removed, nothing else changed.
[[nodiscard]] std::string normalize_account_host(std::string_view hostname);
// A host goes into the address every request of the account is sent to: a
// user name part ("@"), a query, a fragment or white space would send the
// token to another host than the one the user reads.
// Every account command that sends a secret to a host the user typed
// checks it so, saving or only verifying. The host is a host name and an
// optional port ("h", "h:8443", "[::1]:8443"): a path is refused with the
// host and port to enter instead, but for an account of `kind` "gitlab" or
// "github" on a forge installed under a path of its host
// ("h:8443/tools/gitlab"): path segments only, none "." or "..", and not on
// the public forges' hosts.
[[nodiscard]] Result<void> check_account_host(std::string_view host, std::string_view kind = {});

Result<void> save_forge_token(app::AppState& state, std::string hostname, std::string forge_type, std::string token,
                              std::optional<std::string> label, std::optional<std::string> username);
// An account as shown: its token masked, `is_oauth` when it holds a refresh
// token; no secret of the row reaches the result.
[[nodiscard]] ForgeTokenInfo map_forge_token_info(db::ForgeToken row);
Result<std::vector<ForgeTokenInfo>> list_forge_tokens(app::AppState& state);
Result<void> update_forge_token(app::AppState& state, std::string id, std::optional<std::string> token,
                                std::optional<std::string> label, std::optional<std::string> username);
Result<void> delete_forge_token(app::AppState& state, std::string id);
Result<void> replace_forge_token(app::AppState& state, std::string old_id, std::string new_id);

// The rows of every account command (these, the token checks and the
// listings) for the application's table.
void register_account_commands(commands::CommandTable& table);

}  // namespace quaverlin::account_commands
