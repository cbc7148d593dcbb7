#include "forge/oauth_refresh.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "db/forge_tokens.hpp"
#include "events/event_names.hpp"
#include "forge/api_base.hpp"
#include "events/payloads/accounts.hpp"
#include "http_fetch/http_fetch.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "text/base64.hpp"
#include "time/clock.hpp"

namespace quaverlin::forge {
namespace {

// A token's claims are a few hundred bytes; a longer middle part is no token
// we can read, and is judged by the row's age instead.
constexpr std::size_t kMaxClaimsText = 64 * 1024;
// The service answers with two tokens; anything larger is refused unread.
constexpr std::size_t kMaxReplyBytes = 256 * 1024;

constexpr std::int64_t kExpiryMarginSeconds = 60;
constexpr std::chrono::seconds kUnreadableExpiryLifetime{3300};

// The URL-safe base64 alphabet without padding (any "=" is dropped first).
std::optional<std::string> decode_base64url(std::string_view text) {
  std::string standard;
  standard.reserve(text.size() + 3);
  for (const char c : text) {
    if (c == '=') continue;
    if (c == '+' || c == '/') return std::nullopt;
    standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  if (standard.size() % 4 == 1) return std::nullopt;
  while (standard.size() % 4 != 0) standard.push_back('=');
  auto decoded = text::decode_base64(standard);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The "exp" claim of a three-part token, when it is an integer of 64 bits.
std::optional<std::int64_t> token_expiry(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view middle = token.substr(first + 1, second - first - 1);
  if (middle.size() > kMaxClaimsText) return std::nullopt;
  const auto claims_text = decode_base64url(middle);
  if (!claims_text) return std::nullopt;
  const auto claims = json::parse(*claims_text);
  if (!claims) return std::nullopt;
  const json::Value* exp = claims->find("exp");
  if (exp == nullptr) return std::nullopt;
  if (exp->kind() == json::Kind::negative_integer) return exp->as_negative();
  if (exp->kind() == json::Kind::unsigned_integer &&
      exp->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(exp->as_unsigned());
  }
  return std::nullopt;
}

// A member that is a JSON string, else nothing.
std::optional<std::string> text_member(const json::Value& reply, std::string_view key) {
  const json::Value* value = reply.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

struct Renewal {
  std::string access_token;
  std::optional<std::string> refresh_token;
};

Result<Renewal> request_renewal(const std::string& origin, const db::ForgeToken& account) {
  json::Object body;
  body.insert_or_assign("refresh_token", json::Value(*account.refresh_token));
  http_fetch::FetchOptions options;
  options.headers = {{"Content-Type", "application/json"}};
  options.max_bytes = kMaxReplyBytes;
  options.timeout = std::chrono::seconds(60);
  // A redirect would carry the refresh token to an address nobody checked.
  options.follow_redirects = false;
  // The forge type is one path segment: encoded, it cannot change the path.
  const std::string url = origin + "/api/oauth/refresh/" + percent_encode(account.forge_type);
  auto response = http_fetch::http_send("POST", url, json::to_string(json::Value(std::move(body))), options);
  if (!response) return fail(AppError::forge("OAuth token refresh request failed: " + response.error().text()));
  if (!response->ok()) {
    return fail(AppError::forge("OAuth token refresh failed for " + account.forge_type + " (" +
                                response->status_text() + "): " + response->body +
                                ". You may need to reconnect your account in Settings."));
  }
  const auto reply = json::parse(response->body);
  if (!reply) return fail(AppError::forge("Failed to parse refresh response: " + reply.error().to_string()));
  auto access_token = text_member(*reply, "access_token");
  if (!access_token) return fail(AppError::forge("Refresh response missing access_token"));
  return Renewal{std::move(*access_token), text_member(*reply, "refresh_token")};
}

}  // namespace

Result<std::string> account_service_origin() {
  const char* configured = std::getenv(std::string(kAccountServiceUrlVariable).c_str());
  if (configured == nullptr || configured[0] == '\0') {
    return fail(AppError::forge("OAuth token refresh request failed: the account service address is not configured (set " +
                                std::string(kAccountServiceUrlVariable) + ")"));
  }
  std::string origin = configured;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (!http_fetch::is_https_url(origin) || origin.find_first_of("?#") != std::string::npos) {
    return fail(AppError::forge("OAuth token refresh request failed: " + std::string(kAccountServiceUrlVariable) +
                                " must be an https:// address, not '" + origin + "'"));
  }
  return origin;
}

bool token_needs_refresh(std::string_view token, std::string_view updated_at) {
  if (const auto exp = token_expiry(token)) {
    const std::int64_t now = time::to_unix_seconds(time::now());
    // exp - now < margin, written so that no extreme claim overflows.
    return *exp < now || *exp - now < kExpiryMarginSeconds;
  }
  const auto updated = time::parse_rfc3339(updated_at);
  if (!updated) return false;
  // updated < now - lifetime: no subtraction of a far-off stamp can overflow.
  return *updated < time::now() - kUnreadableExpiryLifetime;
}

Result<std::string> refresh_oauth_token(const db::DbHandle& db, std::string_view id, events::EventEmitter* events) {
  auto found = db::get_forge_token(*db.pool, id);
  if (!found) return fail(found.error());
  if (!*found) return fail(AppError::forge("Account not found: " + std::string(id)));
  db::ForgeToken& account = **found;
  if (!account.refresh_token || !token_needs_refresh(account.token, account.updated_at)) {
    return std::move(account.token);
  }
  // A missing address is this installation's fault, not the account's:
  // connecting the account again would not help, so no reconnect prompt.
  auto origin = account_service_origin();
  if (!origin) return fail(origin.error());
  auto renewal = request_renewal(*origin, account);
  if (!renewal) {
    if (events != nullptr) {
      events::emit_event(*events, events::names::forge_reconnect_needed,
                         events::payloads::ForgeReconnectNeededPayload{account.forge_type, account.label, account.id});
    }
    return fail(renewal.error());
  }
  db::ForgeTokenChange change;
  change.token = renewal->access_token;
  change.refresh_token = renewal->refresh_token ? std::move(renewal->refresh_token) : account.refresh_token;
  if (auto stored = db::update_forge_token_fields(db, account.id, change); !stored) return fail(stored.error());
  if (events != nullptr) events::emit_event(*events, events::names::forge_tokens_changed);
  return std::move(renewal->access_token);
}

Result<FreshForgeToken> get_fresh_forge_token(const db::DbHandle& db, std::string_view id,
                                              events::EventEmitter* events) {
  auto found = db::get_forge_token(*db.pool, id);
  if (!found) return fail(found.error());
  if (!*found) return fail(AppError::forge("Account not found: " + std::string(id)));
  db::ForgeToken& account = **found;
  FreshForgeToken fresh{account.hostname, account.forge_type, std::move(account.token), account.username,
                        account.refresh_token.has_value()};
  if (fresh.is_oauth) {
    auto renewed = refresh_oauth_token(db, id, events);
    if (!renewed) return fail(renewed.error());
    fresh.token = std::move(*renewed);
  }
  return fresh;
}

}  // namespace quaverlin::forge
