#pragma once
// Keeping an OAuth account's access token usable. An account holds a refresh
// token exactly when it was connected through OAuth; its access token is
// renewed at the account service (the application's own web service, the
// one whose pages connect accounts) shortly before it expires, and the
// renewal is stored sealed on the account like every other secret.
//
// One renewal at a time per account: callers that find the same token due
// while a renewal of it is under way wait for that renewal and share its
// outcome (and its one event), so a burst of operations sends one request
// and a rotating refresh token is never spent twice. No database lock is
// held while the request runs. A renewal is stored only while the account
// still holds the secrets it was made from: when the user stored others
// meanwhile (a reconnect, a new password), those stand, and the token stored
// now is handed out.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "db/handle.hpp"
#include "error/app_error.hpp"
#include "events/event_emitter.hpp"

namespace quaverlin::forge {

// The account service's origin: the app setting "account_service_url",
// whose default is the service's own address; the environment variable,
// when set, overrides both (a private deployment, a test's stand-in).
inline constexpr std::string_view kAccountServiceUrlVariable = "QUAVERLIN_ACCOUNT_SERVICE_URL";
inline constexpr std::string_view kAccountServiceUrlSetting = "account_service_url";
inline constexpr std::string_view kDefaultAccountServiceOrigin = "https://connect.quaverlin.dev";

// The origin in effect, without trailing "/". It must be an "https://"
// address (loopback "http://127.0.0.1" only where tests allowed it); the
// error names where the refused value came from. Without a database only the
// variable and the default count.
Result<std::string> account_service_origin(const db::Pool* pool);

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

// The Taiga auth token to use for the account `id`. With a stored refresh
// token the session is renewed at the account's Taiga host; when that fails
// (or there is no refresh token) and a user name and password are stored,
// it logs in again. Renewals are stored, then "forge:tokens_changed" is sent.
// A refresh that fails with no password to fall back on fails with a clear
// error (and "forge:reconnect_needed") instead of handing out the stale token;
// an account with neither a refresh token nor a password keeps its token.
Result<std::string> refresh_taiga_token(const db::DbHandle& db, std::string_view id, events::EventEmitter* events);

// A Taiga log-in: POST "https://<host>/api/v1/auth". Stores nothing.
struct TaigaLogin {
  std::string auth_token;
  std::optional<std::string> refresh_token;
};
Result<TaigaLogin> login_taiga(std::string_view hostname, std::string_view username, std::string_view password);

// The cloud id of a Jira site for an OAuth access token, from the sites the
// token may reach ("/oauth/token/accessible-resources" on the Atlassian API,
// "https://api.atlassian.com" unless QUAVERLIN_ATLASSIAN_API_URL names
// another https:// origin). `site` is the account's host, with or without
// "https://"/"http://" and trailing "/"; hosts compare without letter case.
Result<std::string> resolve_atlassian_cloud_id(std::string_view access_token, std::string_view site);
// The Atlassian API's origin, as above; OAuth apps reach a cloud site's
// products through it ("<origin>/ex/confluence/<cloud id>", "<origin>/ex/jira/<cloud id>").
[[nodiscard]] std::string atlassian_api_origin();
// A site or host as accounts store it, without leading "https://"/"http://"
// (each as often as it stands there) and trailing "/"; every account's host
// is stored in this form.
[[nodiscard]] std::string_view normalize_atlassian_site(std::string_view site);

// The number of callers waiting for a renewal of `id` that another caller is
// making (tests watch it to know a burst has joined).
[[nodiscard]] std::size_t waiting_renewals(std::string_view id);

// Drops a renewal kept because it could not be stored: the user changed or
// removed the account, so the kept tokens no longer belong to it.
void forget_kept_renewal(std::string_view id);

// An account with the token to use now, renewed first when it is an OAuth
// account whose token is due. A Taiga account is renewed against its Taiga
// host (refresh_taiga_token) when its token is due, never at the account
// service.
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
