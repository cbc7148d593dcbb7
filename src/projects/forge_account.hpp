#pragma once
// A connected forge account as project cloning, creation and import use it:
// its row, its forge, and the credentials its requests and pushes carry. An
// OAuth account (one with a refresh token) has its access token renewed
// first when it is about to expire, so `row.token` is the token to use.

#include <optional>
#include <cstddef>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "config_records/forge_type.hpp"
#include "db/forge_tokens.hpp"
#include "environment/credentials.hpp"
#include "error/app_error.hpp"
#include "forge/create_repository.hpp"

namespace quaverlin::projects {

// What git push and fetch authenticate with for a stored account: its host,
// a copy of its token, and whether it is a Bitbucket account connected
// through OAuth (one holding a refresh token), which Bitbucket names by
// another user name.
[[nodiscard]] environment::GitCredentials git_credentials_from_forge_token(const db::ForgeToken& token);

struct ForgeAccount {
  db::ForgeToken row;
  config_records::ForgeType type = config_records::ForgeType::github;
  [[nodiscard]] forge::ForgeAccountAccess access() const;
  [[nodiscard]] environment::ForgeTokenLookup push_tokens() const;
};

// What a failed renewal of an OAuth account does: fail the caller, or let
// it go on with the stored token (best-effort work whose failure is only
// logged anyway).
enum class RenewalFailure { fail, use_stored };

// The account, renewed when due. Fails with "Database not initialized",
// "Account not found", a renewal error, or "Unknown Git provider: <type>".
Result<ForgeAccount> load_forge_account(app::AppState& state, const std::string& token_id);

// The same for credentials that are optional: nothing for a missing
// account, and the account's forge type is not checked (the row is used
// only for its host and token).
Result<std::optional<ForgeAccount>> find_forge_account(app::AppState& state, const std::string& token_id,
                                                       RenewalFailure on_renewal_failure);

// The account a clone URL's transfers use when the user named none: the one
// account saved for its host, or for the forge served under a path of that
// host that the URL's path begins with ("corp.example/gitlab"; the longest
// such path wins over the host's own accounts). Nothing when there is none,
// or several (which of them may read the repository is the user's choice),
// or for a folder on this machine.
Result<std::optional<std::string>> sole_account_for_url(app::AppState& state, std::string_view clone_url);

// How many accounts are saved for the clone URL's host, or for its site as
// above (0 for a folder on this machine or when they cannot be read).
[[nodiscard]] std::size_t accounts_for_url(app::AppState& state, std::string_view clone_url);

// The push credentials of an optional account; none without it.
[[nodiscard]] environment::ForgeTokenLookup push_tokens_of(const std::optional<ForgeAccount>& account);

}  // namespace quaverlin::projects
