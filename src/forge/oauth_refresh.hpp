#pragma once
// Keeping an OAuth account's access token usable. An account holds a refresh
// token exactly when it was connected through OAuth; its access token is
// renewed at the account service (the application's own web service, the
// one whose pages connect accounts) shortly before it expires, and the
// renewal is stored sealed on the account like every other secret.

#include <optional>
#include <string>
#include <string_view>

#include "db/handle.hpp"
#include "error/app_error.hpp"
#include "events/event_emitter.hpp"

namespace quaverlin::forge {

// The account service's origin: there is no built-in address, so a build
// without it configured renews nothing and says why.
inline constexpr std::string_view kAccountServiceUrlVariable = "QUAVERLIN_ACCOUNT_SERVICE_URL";

// The origin from the environment, without trailing "/". It must be an
// "https://" address (loopback "http://127.0.0.1" only where tests allowed it).
Result<std::string> account_service_origin();

// True when the stored token should be renewed now: less than 60 seconds
// before the "exp" written in the token (a JSON Web Token), or, for a token
// without a readable expiry, more than 3300 seconds after `updated_at`
// (RFC 3339). An unreadable `updated_at` never asks for renewal.
[[nodiscard]] bool token_needs_refresh(std::string_view token, std::string_view updated_at);

// The access token to use for the account `id`: the stored one while it is
// fresh or when the account has no refresh token, else a renewed one, stored
// with its refresh token before "forge:tokens_changed" is sent. A failed
// renewal leaves the account as it was and sends "forge:reconnect_needed".
// With a null `events` nothing is sent. Fails with "Account not found: <id>"
// for a missing account; renewal failures are `forge` errors.
Result<std::string> refresh_oauth_token(const db::DbHandle& db, std::string_view id, events::EventEmitter* events);

// An account with the token to use now, renewed first when it is an OAuth
// account whose token is due.
struct FreshForgeToken {
  std::string hostname;
  std::string forge_type;
  std::string token;
  std::optional<std::string> username;
  bool is_oauth = false;  // the account holds a refresh token
};

// "Account not found: <id>" for a missing account; a failed renewal as
// refresh_oauth_token reports it.
Result<FreshForgeToken> get_fresh_forge_token(const db::DbHandle& db, std::string_view id,
                                              events::EventEmitter* events);

}  // namespace quaverlin::forge
