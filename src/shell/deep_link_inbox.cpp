#include "shell/deep_link_inbox.hpp"

#include "account_commands/account_commands.hpp"
#include "app/app_state.hpp"
#include "db/forge_tokens.hpp"
#include "events/event_emitter.hpp"
#include "forge/oauth_refresh.hpp"
#include "ids/random_ids.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "text/ascii_case.hpp"

namespace quaverlin::shell {
namespace {

auto log() { return logging::logger("quaverlin_lib"); }

std::optional<std::string> param(const DeepLink& link, std::string_view key) {
  auto found = link.params.find(std::string(key));
  if (found == link.params.end()) return std::nullopt;
  return found->second;
}

json::Value null_or(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// An account is one user's credentials on one host: a link updates a stored
// account only when it is for the same user, its user name the same but for
// ASCII case, or neither naming one. Another user signing in beside the first
// gets an account of their own instead of taking over the first one's.
bool same_user(const std::optional<std::string>& stored, const std::optional<std::string>& given) {
  const bool has_stored = stored && !stored->empty();
  const bool has_given = given && !given->empty();
  if (!has_stored || !has_given) return has_stored == has_given;
  return text::ascii_lowercase(*stored) == text::ascii_lowercase(*given);
}

// Accounts of one host, provider, label and user are looked up and written
// as one step, so two links arriving together store one account.
std::mutex& connect_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

Result<void> store_account(app::AppState& state, const std::string& provider, const std::string& hostname,
                           const DeepLink& link) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  std::lock_guard guard(connect_write_mutex());
  const auto label = param(link, "label");
  const auto username = param(link, "username");
  // An account that cannot be looked up is not added again beside itself.
  auto accounts = db::fetch_forge_tokens_by_hostname(*db->pool, hostname);
  if (!accounts) return fail(accounts.error());
  const db::ForgeToken* match = nullptr;
  for (const auto& account : *accounts) {
    if (account.forge_type == provider && account.label == label && same_user(account.username, username)) {
      match = &account;
      break;
    }
  }
  if (match != nullptr) {
    db::ForgeTokenChange change;
    change.token = link.token;
    change.label = label;
    change.username = username;
    change.refresh_token = param(link, "refresh_token");
    auto updated = db::update_forge_token_fields(*db, match->id, change);
    if (!updated) return fail(updated.error());
    // A renewal kept from before holds the tokens this connection replaced.
    forge::forget_kept_renewal(match->id);
    log()->info("connect: updated {} token for {}", provider, hostname);
    return {};
  }
  db::NewForgeToken account;
  account.id = ids::new_uuid_v4();
  account.hostname = hostname;
  account.forge_type = provider;
  account.token = *link.token;
  account.label = label;
  account.username = username;
  account.refresh_token = param(link, "refresh_token");
  auto inserted = db::insert_forge_token(*db, account);
  if (!inserted) return fail(inserted.error());
  log()->info("connect: stored {} token for {}", provider, hostname);
  return {};
}

void handle_connect(app::AppState& state, DeepLinkInbox& inbox, const DeepLink& link) {
  const std::string provider = param(link, "provider").value_or("");
  if (!link.token) {
    log()->warn("connect deep link missing token");
    return;
  }
  const std::string given_host = param(link, "hostname").value_or("");
  if (provider.empty() || given_host.empty()) {
    log()->warn("connect deep link missing provider or hostname");
    return;
  }
  const auto state_value = param(link, "state");
  if (!state_value || !inbox.answer_connect(*state_value, provider)) {
    log()->warn("connect deep link ignored: it answers no account connection started in this program");
    return;
  }
  // The host is stored and checked as a typed account's is: a link names the
  // same account in the same form, and a host that would send the token
  // elsewhere than the one shown is refused before anything is stored.
  const std::string hostname = account_commands::normalize_account_host(given_host);
  Result<void> stored = account_commands::check_account_host(hostname, provider);
  if (stored) stored = store_account(state, provider, hostname, link);
  json::Object payload;
  payload["provider"] = json::Value(provider);
  payload["hostname"] = json::Value(hostname);
  payload["label"] = null_or(param(link, "label"));
  if (!stored) {
    // Nothing changed: the account keeps its old token, and the page hears
    // of the failure instead of a connection.
    log()->error("connect: failed to store {} token for {}: {}", provider, hostname, stored.error().display());
    payload["error"] = json::Value(stored.error().text());
    inbox.set_connect_result(json::Value(std::move(payload)));
    return;
  }
  json::Value result(std::move(payload));
  inbox.set_connect_result(result);
  state.events().emit_local_json("connect:completed", json::to_string(result));
  events::emit_event(state.events(), "forge:tokens_changed");
}

}  // namespace

std::string DeepLinkInbox::begin_connect(std::string_view provider) {
  std::lock_guard guard(mutex_);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(open_, [&](const auto& entry) { return entry.second.deadline <= now; });
  while (open_.size() >= kMaxOpenConnects) {
    auto oldest = open_.begin();
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->second.deadline < oldest->second.deadline) oldest = it;
    }
    open_.erase(oldest);
  }
  std::string value = ids::random_base62_string(32);
  open_[value] = Open{std::string(provider), now + kConnectLifetime};
  return value;
}

bool DeepLinkInbox::answer_connect(std::string_view state, std::string_view provider) {
  std::lock_guard guard(mutex_);
  auto found = open_.find(state);
  if (found == open_.end()) return false;
  const bool fresh = found->second.deadline > std::chrono::steady_clock::now();
  const bool same_provider = found->second.provider == provider;
  if (!same_provider) return false;
  open_.erase(found);
  return fresh;
}

void DeepLinkInbox::set_auth_ticket(std::string ticket) {
  std::lock_guard guard(mutex_);
  auth_ticket_ = std::move(ticket);
}

std::optional<std::string> DeepLinkInbox::take_auth_ticket() {
  std::lock_guard guard(mutex_);
  return std::exchange(auth_ticket_, std::nullopt);
}

void DeepLinkInbox::set_connect_result(json::Value result) {
  std::lock_guard guard(mutex_);
  connect_result_ = std::move(result);
}

std::optional<json::Value> DeepLinkInbox::take_connect_result() {
  std::lock_guard guard(mutex_);
  return std::exchange(connect_result_, std::nullopt);
}

void handle_deep_link(app::AppState& state, DeepLinkInbox& inbox, const DeepLink& link) {
  if (link.path == "auth") {
    if (link.token) inbox.set_auth_ticket(*link.token);
    json::Object payload;
    payload["token"] = null_or(link.token);
    state.events().emit_local_json("auth:ticket-received", json::to_string(json::Value(std::move(payload))));
  } else if (link.path == "share") {
    json::Object payload;
    payload["code"] = null_or(link.code);
    payload["token"] = null_or(link.token);
    state.events().emit_local_json("share:link-opened", json::to_string(json::Value(std::move(payload))));
  } else if (link.path == "connect") {
    handle_connect(state, inbox, link);
  } else {
    log()->warn("Unknown deep link action: {}", link.path);
  }
}

void dispatch_deep_link(app::AppState& state, std::shared_ptr<DeepLinkInbox> inbox, DeepLink link) {
  log()->info("Deep link received: {}", link.path);
  state.runtime().spawn_detached("deep link " + link.path, [&state, inbox = std::move(inbox), link = std::move(link)] {
    handle_deep_link(state, *inbox, link);
  });
}

}  // namespace quaverlin::shell
