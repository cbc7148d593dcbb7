#include "forge/oauth_refresh.hpp"
#include "forge/taiga_host.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "db/app_settings.hpp"
#include "db/forge_tokens.hpp"
#include "events/event_names.hpp"
#include "forge/api_base.hpp"
#include "events/payloads/accounts.hpp"
#include "http_fetch/http_fetch.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "text/base64.hpp"
#include "text/unicode_chars.hpp"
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

// `text` with every copy of `secret` blotted out: a service that echoes the
// request in its error reply must not put the secret into our messages.
std::string blot(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

struct Renewal {
  std::string access_token;
  std::optional<std::string> refresh_token;
};

// Every renewal request: a JSON body, a capped reply, a connect and a total
// time limit, and no redirect (it would carry the secret to an address
// nobody checked).
http_fetch::FetchOptions renewal_request_options() {
  http_fetch::FetchOptions options;
  options.headers = {{"Content-Type", "application/json"}};
  options.max_bytes = kMaxReplyBytes;
  options.timeout = std::chrono::seconds(60);
  options.connect_timeout = std::chrono::seconds(15);
  options.follow_redirects = false;
  return options;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (text::ascii_lower(a[i]) != text::ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_taiga(std::string_view forge_type) { return equal_ignoring_ascii_case(forge_type, "taiga"); }

Result<Renewal> request_renewal(const std::string& origin, const db::ForgeToken& account) {
  json::Object body;
  body.insert_or_assign("refresh_token", json::Value(*account.refresh_token));
  const http_fetch::FetchOptions options = renewal_request_options();
  // The forge type is one path segment: encoded, it cannot change the path.
  const std::string url = origin + "/api/oauth/refresh/" + path_segment(account.forge_type);
  auto response = http_fetch::http_send("POST", url, json::to_string(json::Value(std::move(body))), options);
  if (!response) return fail(AppError::forge("OAuth token refresh request failed: " + response.error().text()));
  if (!response->ok()) {
    return fail(AppError::forge("OAuth token refresh failed for " + account.forge_type + " (" +
                                response->status_text() + "): " + blot(response->body, *account.refresh_token) +
                                ". You may need to reconnect your account in Settings."));
  }
  const auto reply = json::parse(response->body);
  if (!reply) return fail(AppError::forge("Failed to parse refresh response: " + reply.error().to_string()));
  auto access_token = text_member(*reply, "access_token");
  if (!access_token) return fail(AppError::forge("Refresh response missing access_token"));
  return Renewal{std::move(*access_token), text_member(*reply, "refresh_token")};
}

// What one renewal ends with and what it announces once it is over.
struct RenewalOutcome {
  Result<std::string> token;
  enum class Announce { nothing, tokens_changed, reconnect_needed } announce = Announce::nothing;
  events::payloads::ForgeReconnectNeededPayload reconnect;
};

RenewalOutcome renewed(std::string token, bool stored_now) {
  return {std::move(token), stored_now ? RenewalOutcome::Announce::tokens_changed : RenewalOutcome::Announce::nothing,
          {}};
}

RenewalOutcome reconnect_needed(AppError error, const db::ForgeToken& account) {
  return {fail(std::move(error)), RenewalOutcome::Announce::reconnect_needed,
          {account.forge_type, account.label, account.id}};
}

// A renewal that came back from the provider, with when it came (a token
// without a readable expiry ages from then) and the row as it was read for
// it: the renewal belongs to the secrets read there, and to no others.
struct KeptRenewal {
  db::ForgeTokenChange change;
  std::string obtained_at;
  db::ForgeToken renewed_from;
};

// The renewals under way, one per account, and the renewals that came back
// from the provider but could not be stored: the provider may already have
// spent the old refresh token, so the next renewal stores the kept one
// instead of asking again.
class RenewalFlights {
 public:
  RenewalOutcome run(const std::string& id, events::EventEmitter* events, const std::function<RenewalOutcome()>& renew) {
    std::unique_lock lock(mutex_);
    if (auto found = flights_.find(id); found != flights_.end()) {
      const std::shared_ptr<Flight> flight = found->second;
      flight->listen(events);
      ++flight->waiting;
      flight->finished.wait(lock, [&] { return flight->outcome.has_value(); });
      return *flight->outcome;
    }
    auto flight = std::make_shared<Flight>();
    flight->listen(events);
    flights_.emplace(id, flight);
    lock.unlock();

    RenewalOutcome outcome = [&] {
      try {
        return renew();
      } catch (const std::exception& e) {
        return RenewalOutcome{fail(AppError::internal(std::string("token renewal failed: ") + e.what())), {}, {}};
      } catch (...) {
        // Whatever went wrong, the waiting callers are answered.
        return RenewalOutcome{fail(AppError::internal("token renewal failed")), {}, {}};
      }
    }();

    lock.lock();
    const std::vector<events::EventEmitter*> listeners = flight->listeners;
    lock.unlock();
    // Announced before anyone sees the outcome, as a single caller would.
    for (events::EventEmitter* listener : listeners) announce(*listener, outcome);
    lock.lock();
    flight->outcome = outcome;
    flights_.erase(id);
    flight->finished.notify_all();
    return outcome;
  }

  std::size_t waiting(std::string_view id) {
    std::lock_guard lock(mutex_);
    const auto found = flights_.find(id);
    return found == flights_.end() ? 0 : found->second->waiting;
  }

  void keep_unstored(const std::string& id, KeptRenewal kept) {
    std::lock_guard lock(mutex_);
    unstored_.insert_or_assign(id, std::move(kept));
  }
  void forget_unstored(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (const auto found = unstored_.find(id); found != unstored_.end()) unstored_.erase(found);
  }
  std::optional<KeptRenewal> take_unstored(std::string_view id) {
    std::lock_guard lock(mutex_);
    const auto found = unstored_.find(id);
    if (found == unstored_.end()) return std::nullopt;
    KeptRenewal kept = std::move(found->second);
    unstored_.erase(found);
    return kept;
  }

 private:
  struct Flight {
    std::condition_variable finished;
    std::optional<RenewalOutcome> outcome;
    std::vector<events::EventEmitter*> listeners;
    std::size_t waiting = 0;
    void listen(events::EventEmitter* events) {
      if (events == nullptr) return;
      for (auto* known : listeners) {
        if (known == events) return;
      }
      listeners.push_back(events);
    }
  };

  static void announce(events::EventEmitter& events, const RenewalOutcome& outcome) {
    switch (outcome.announce) {
      case RenewalOutcome::Announce::nothing: return;
      case RenewalOutcome::Announce::tokens_changed: events::emit_event(events, events::names::forge_tokens_changed); return;
      case RenewalOutcome::Announce::reconnect_needed:
        events::emit_event(events, events::names::forge_reconnect_needed, outcome.reconnect);
        return;
    }
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;
  std::map<std::string, KeptRenewal, std::less<>> unstored_;
};

RenewalFlights& renewal_flights() {
  static RenewalFlights flights;
  return flights;
}

Result<db::ForgeToken> read_account(const db::DbHandle& db, std::string_view id) {
  auto found = db::get_forge_token(*db.pool, id);
  if (!found) return fail(found.error());
  if (!*found) return fail(AppError::forge("Account not found: " + std::string(id)));
  return std::move(**found);
}

// Stores a renewal while the account still holds the secrets it was made
// from; false when the user stored others meanwhile (a reconnect, a new
// password), which then stand and the renewal is dropped. One that cannot be
// stored is kept for the next renewal of the account.
Result<bool> store_renewal(const db::DbHandle& db, const KeptRenewal& renewal) {
  auto stored = db::update_forge_token_fields_if_unchanged(db, renewal.renewed_from, renewal.change);
  if (!stored) renewal_flights().keep_unstored(renewal.renewed_from.id, renewal);
  return stored;
}

// The renewal `change` of `account` (as read for it) stored, its token handed
// out; when the account changed meanwhile, the token it holds now.
RenewalOutcome store_new_renewal(const db::DbHandle& db, const db::ForgeToken& account, db::ForgeTokenChange change) {
  std::string token = *change.token;
  auto stored = store_renewal(db, KeptRenewal{std::move(change), time::now_rfc3339(), account});
  if (!stored) return {fail(stored.error()), {}, {}};
  if (*stored) return renewed(std::move(token), true);
  auto now = read_account(db, account.id);
  if (!now) return {fail(now.error()), {}, {}};
  return renewed(std::move(now->token), false);
}

// A renewal the provider gave earlier but that could not be stored, stored
// now, its token handed out while it is fresh. A kept token that has become
// due itself is put into `account` as stored, with its age, for the caller
// to renew with its refresh token. Nothing when there is none.
std::optional<RenewalOutcome> store_kept_renewal(const db::DbHandle& db, db::ForgeToken& account) {
  auto kept = renewal_flights().take_unstored(account.id);
  if (!kept) return std::nullopt;
  auto stored = store_renewal(db, *kept);
  if (!stored) return RenewalOutcome{fail(stored.error()), {}, {}};
  // Made from secrets the account no longer holds: the account as read stands.
  if (!*stored) return std::nullopt;
  const std::string& token = *kept->change.token;
  if (!token_needs_refresh(token, kept->obtained_at)) return renewed(token, true);
  account.token = token;
  if (kept->change.refresh_token) account.refresh_token = kept->change.refresh_token;
  account.updated_at = kept->obtained_at;
  return std::nullopt;
}

// The leader's part of an OAuth renewal: the row is read again, since a
// renewal that ended just before this one began may have made it fresh.
RenewalOutcome renew_oauth(const db::DbHandle& db, const std::string& id) {
  auto account = read_account(db, id);
  if (!account) return {fail(account.error()), {}, {}};
  if (auto kept = store_kept_renewal(db, *account)) return std::move(*kept);
  if (!account->refresh_token || !token_needs_refresh(account->token, account->updated_at)) {
    return renewed(std::move(account->token), false);
  }
  // A missing address is this installation's fault, not the account's:
  // connecting the account again would not help, so no reconnect prompt.
  auto origin = account_service_origin(db.pool.get());
  if (!origin) return {fail(origin.error()), {}, {}};
  auto renewal = request_renewal(*origin, *account);
  if (!renewal) return reconnect_needed(renewal.error(), *account);
  db::ForgeTokenChange change;
  change.token = std::move(renewal->access_token);
  change.refresh_token = renewal->refresh_token ? std::move(renewal->refresh_token) : account->refresh_token;
  return store_new_renewal(db, *account, std::move(change));
}

// The account's site + path, as every other request to Taiga reaches it.
std::string taiga_url(std::string_view hostname, std::string_view path) {
  return taiga_site(hostname) + std::string(path);
}

Result<TaigaLogin> read_taiga_session(const http_fetch::FetchResponse& response, std::string_view parse_failure,
                                      std::string_view missing) {
  const auto reply = json::parse(response.body);
  if (!reply) return fail(AppError::forge(std::string(parse_failure) + reply.error().to_string()));
  auto auth_token = text_member(*reply, "auth_token");
  if (!auth_token) return fail(AppError::forge(std::string(missing)));
  return TaigaLogin{std::move(*auth_token), text_member(*reply, "refresh")};
}

// The Taiga refresh request; its failure text names the step, never a secret.
Result<TaigaLogin> request_taiga_refresh(const db::ForgeToken& account) {
  json::Object body;
  body.insert_or_assign("refresh", json::Value(*account.refresh_token));
  auto response = http_fetch::http_send("POST", taiga_url(account.hostname, "/api/v1/auth/refresh"),
                                        json::to_string(json::Value(std::move(body))), renewal_request_options());
  if (!response) return fail(AppError::forge("Taiga token refresh request failed: " + response.error().text()));
  if (!response->ok()) return fail(AppError::forge("Taiga token refresh failed (" + response->status_text() + ")"));
  return read_taiga_session(*response, "Failed to parse Taiga refresh response: ",
                            "Taiga refresh response missing auth_token");
}

RenewalOutcome store_taiga_session(const db::DbHandle& db, const db::ForgeToken& account, TaigaLogin session,
                                   bool keep_refresh_when_absent) {
  db::ForgeTokenChange change;
  change.token = std::move(session.auth_token);
  if (session.refresh_token) change.refresh_token = std::move(session.refresh_token);
  else if (keep_refresh_when_absent) change.refresh_token = account.refresh_token;
  return store_new_renewal(db, account, std::move(change));
}

// The leader's part of a Taiga renewal. With `only_when_due` a token that
// has become fresh meanwhile is used as it is.
RenewalOutcome renew_taiga(const db::DbHandle& db, const std::string& id, bool only_when_due) {
  auto account = read_account(db, id);
  if (!account) return {fail(account.error()), {}, {}};
  if (auto kept = store_kept_renewal(db, *account)) return std::move(*kept);
  if (only_when_due && !token_needs_refresh(account->token, account->updated_at)) {
    return renewed(std::move(account->token), false);
  }
  std::optional<AppError> refresh_failure;
  if (account->refresh_token) {
    auto session = request_taiga_refresh(*account);
    if (session) return store_taiga_session(db, *account, std::move(*session), true);
    refresh_failure = session.error();
  }
  if (account->username && account->password) {
    auto login = login_taiga(account->hostname, *account->username, *account->password);
    if (!login) return reconnect_needed(login.error(), *account);
    return store_taiga_session(db, *account, std::move(*login), false);
  }
  if (refresh_failure) {
    // The stale token would only be refused later, with a less helpful text.
    return reconnect_needed(AppError::forge(refresh_failure->text() +
                                            "; no password is stored to sign in again. Reconnect your account in "
                                            "Settings."),
                            *account);
  }
  return renewed(std::move(account->token), false);
}

}  // namespace

Result<std::string> account_service_origin(const db::Pool* pool) {
  std::string origin;
  std::string source;
  if (const char* configured = std::getenv(std::string(kAccountServiceUrlVariable).c_str());
      configured != nullptr && configured[0] != '\0') {
    origin = configured;
    source = std::string(kAccountServiceUrlVariable);
  } else {
    std::optional<std::string> stored;
    if (pool != nullptr) {
      auto read = db::read_app_setting(*pool, kAccountServiceUrlSetting);
      if (!read) return fail(read.error());
      stored = std::move(*read);
    }
    origin = stored.value_or("");
    source = "the setting " + std::string(kAccountServiceUrlSetting);
    if (origin.empty()) origin = std::string(kDefaultAccountServiceOrigin);
  }
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (!http_fetch::is_https_url(origin) || origin.find_first_of("?#") != std::string::npos) {
    return fail(AppError::forge("OAuth token refresh request failed: " + source + " must be an https:// address, not '" +
                                origin + "'"));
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
  auto account = read_account(db, id);
  if (!account) return fail(account.error());
  if (!account->refresh_token || !token_needs_refresh(account->token, account->updated_at)) {
    return std::move(account->token);
  }
  return renewal_flights().run(account->id, events, [&] { return renew_oauth(db, account->id); }).token;
}

Result<std::string> refresh_taiga_token(const db::DbHandle& db, std::string_view id, events::EventEmitter* events) {
  auto account = read_account(db, id);
  if (!account) return fail(account.error());
  return renewal_flights().run(account->id, events, [&] { return renew_taiga(db, account->id, false); }).token;
}

Result<TaigaLogin> login_taiga(std::string_view hostname, std::string_view username, std::string_view password) {
  json::Object body;
  body.insert_or_assign("type", json::Value("normal"));
  body.insert_or_assign("username", json::Value(std::string(username)));
  body.insert_or_assign("password", json::Value(std::string(password)));
  auto response = http_fetch::http_send("POST", taiga_url(hostname, "/api/v1/auth"),
                                        json::to_string(json::Value(std::move(body))), renewal_request_options());
  if (!response) return fail(AppError::forge("Taiga auth request failed: " + response.error().text()));
  if (!response->ok()) {
    return fail(AppError::forge("Taiga authentication failed (" + response->status_text() +
                                "): " + blot(response->body, password)));
  }
  return read_taiga_session(*response, "Failed to parse Taiga auth response: ", "Taiga auth response missing auth_token");
}

// Leading "https://" (repeatedly), then "http://", then trailing "/" removed;
// the schemes only in lower case.
std::string_view normalize_atlassian_site(std::string_view site) {
  for (const std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    while (site.starts_with(scheme)) site.remove_prefix(scheme.size());
  }
  while (site.ends_with('/')) site.remove_suffix(1);
  return site;
}

std::string atlassian_api_origin() {
  return http_fetch::configured_https_origin("QUAVERLIN_ATLASSIAN_API_URL", "https://api.atlassian.com");
}

Result<std::string> resolve_atlassian_cloud_id(std::string_view access_token, std::string_view site) {
  const std::string_view wanted = normalize_atlassian_site(site);
  http_fetch::FetchOptions options = renewal_request_options();
  options.headers = {{"Authorization", "Bearer " + std::string(access_token)}, {"Accept", "application/json"}};
  auto response = http_fetch::http_get(atlassian_api_origin() + "/oauth/token/accessible-resources", options);
  if (!response) return fail(AppError::forge("Failed to fetch Atlassian accessible resources: " + response.error().text()));
  if (!response->ok()) {
    return fail(AppError::forge("Atlassian accessible-resources returned " + response->status_text() +
                                " -- token may be expired: " + response->body));
  }
  auto resources = json::parse(response->body);
  if (!resources) return fail(AppError::forge("Failed to parse accessible-resources: " + resources.error().to_string()));
  if (!resources->is_array()) return fail(AppError::forge("Failed to parse accessible-resources: expected an array"));
  std::string available;
  for (const auto& resource : resources->as_array()) {
    const auto url = text_member(resource, "url");
    if (!url) continue;
    if (equal_ignoring_ascii_case(normalize_atlassian_site(*url), wanted)) {
      if (auto id = text_member(resource, "id")) return std::move(*id);
    }
  }
  for (const auto& resource : resources->as_array()) {
    if (const auto url = text_member(resource, "url")) available += (available.empty() ? "" : ", ") + *url;
  }
  return fail(AppError::forge("No Atlassian site found matching '" + std::string(wanted) + "'. Available: " + available));
}

std::size_t waiting_renewals(std::string_view id) { return renewal_flights().waiting(id); }

void forget_kept_renewal(std::string_view id) { renewal_flights().forget_unstored(id); }

Result<FreshForgeToken> get_fresh_forge_token(const db::DbHandle& db, std::string_view id,
                                              events::EventEmitter* events) {
  auto account = read_account(db, id);
  if (!account) return fail(account.error());
  FreshForgeToken fresh{account->hostname, account->forge_type, std::move(account->token), account->username,
                        account->refresh_token.has_value()};
  if (is_taiga(account->forge_type)) {
    const bool renewable = account->refresh_token || (account->username && account->password);
    if (!renewable || !token_needs_refresh(fresh.token, account->updated_at)) return fresh;
    auto outcome = renewal_flights().run(account->id, events, [&] { return renew_taiga(db, account->id, true); });
    if (!outcome.token) return fail(outcome.token.error());
    fresh.token = std::move(*outcome.token);
    return fresh;
  }
  if (fresh.is_oauth) {
    auto renewed_token = refresh_oauth_token(db, id, events);
    if (!renewed_token) return fail(renewed_token.error());
    fresh.token = std::move(*renewed_token);
  }
  return fresh;
}

}  // namespace quaverlin::forge
