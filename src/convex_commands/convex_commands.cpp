#include "convex_commands/convex_commands.hpp"

#include <mutex>
#include <utility>

#include "account_sign_in/session_token.hpp"
#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "convex_device/backend_sync.hpp"
#include "db/app_settings.hpp"
#include "events/event_emitter.hpp"
#include "logging/logger.hpp"

namespace quaverlin::convex_commands {

namespace {

std::string device_key_words(convex_device::DeviceKeyOutcome outcome, std::size_t organisations) {
  using convex_device::DeviceKeyOutcome;
  switch (outcome) {
    case DeviceKeyOutcome::synced:
      return "published for " + std::to_string(organisations) + " organisation(s)";
    case DeviceKeyOutcome::no_organizations:
      return "not published: the account belongs to no organisation";
    case DeviceKeyOutcome::no_connection:
      return "not published: not connected to the sync backend";
    case DeviceKeyOutcome::sync_failed:
      return "not published: the sync backend refused it (see the log)";
    case DeviceKeyOutcome::database_not_ready:
    case DeviceKeyOutcome::unreadable_setting:
    case DeviceKeyOutcome::broken_setting:
    case DeviceKeyOutcome::not_stored:
    case DeviceKeyOutcome::empty_public_key:
      return "not published: this device's key could not be read or kept (see the log)";
  }
  return "not published";
}

bool same_account(const std::optional<convex_device::AccountIdentity>& a,
                  const std::optional<convex_device::AccountIdentity>& b) {
  if (!a || !b) return !a && !b;
  return a->user_id == b->user_id && a->org_ids == b->org_ids;
}

}  // namespace

Result<void> configure_convex(app::AppState& state, const std::string& endpoint, const std::string& device_id,
                              const std::optional<std::string>& jwt) {
  // Read before connecting: the connection is kept only for this account.
  auto account = convex_device::stored_account_identity(state);
  // A token asked for before a sign-out or a switch arrives after it: it
  // signs in as its own user, who must be the one the key is published for.
  // The backend checks the token itself; here it is only read.
  if (jwt) {
    if (auto subject = account_sign_in::token_subject(*jwt); subject && (!account || account->user_id != *subject)) {
      return fail(AppError::internal(
          "Failed to connect to Convex: the sign-in token is not the signed-in account's; no connection was made"));
    }
  }
  auto connection = convex_device::connect_convex_client(state, endpoint, device_id);
  if (!connection) return fail(AppError::internal("Failed to connect to Convex: " + connection.error()));
  if (jwt) {
    if (auto signed_in = connection->client->authenticate(*jwt); !signed_in) {
      return fail(AppError::internal("Failed to sign in to Convex: " + signed_in.error()));
    }
  }
  const std::size_t organisations = account ? account->org_ids.size() : 0;
  connection->account = std::move(account);
  const convex_client::ConvexClient* ours = connection->client.get();
  auto sync = convex_device::backend_sync(state);
  std::optional<convex_device::SyncConnection> replaced;
  {
    std::unique_lock lock(sync->mutex);
    // Signed out or switched while connecting: the token was the previous
    // account's, so this connection must not act for whoever is stored now.
    // set_current_user_identity stores before it takes this lock.
    if (!same_account(convex_device::stored_account_identity(state), connection->account)) {
      lock.unlock();
      connection.value().client.reset();
      return fail(AppError::internal(
          "Failed to connect to Convex: the signed-in account changed while connecting; the connection was dropped"));
    }
    replaced = std::exchange(sync->connection, std::move(*connection));
  }
  // The old client closes outside the lock.
  replaced.reset();
  events::emit_local_event(state.events(), "convex:device_id", device_id);
  const auto outcome = convex_device::register_device_key(state, device_id);
  {
    std::unique_lock lock(sync->mutex);
    // Not when this connection was dropped meanwhile: the words would be
    // about an account no longer signed in.
    if (sync->connection && sync->connection->client.get() == ours) {
      sync->device_key = device_key_words(outcome, organisations);
    }
  }
  logging::logger("quaverlin_lib::commands::convex")->info("Convex connection established: {}", endpoint);
  return {};
}

std::string get_convex_status(app::AppState& state) {
  auto sync = convex_device::backend_sync(state);
  std::shared_lock lock(sync->mutex);
  // A connection the backend ended (or that was lost) fails every call: it
  // is held, but not connected.
  const bool open = sync->connection && sync->connection->client && !sync->connection->client->ended();
  return open ? "connected:" + sync->connection->endpoint : std::string("disconnected");
}

std::string get_device_key_status(app::AppState& state) {
  auto sync = convex_device::backend_sync(state);
  std::shared_lock lock(sync->mutex);
  return sync->device_key.value_or("not registered yet");
}

void register_convex_commands(commands::CommandTable& table) {
  using commands::arg;
  using commands::optional_arg;
  // Without a token the connection is made unauthenticated; either way the
  // key is published for the identity set_current_user_identity stored.
  table.add(commands::desktop_command(
      "configure_convex",
      [](app::AppState& s, std::string device_id, std::optional<std::string> jwt) {
        if (jwt && jwt->empty()) jwt.reset();
        return configure_convex(s, convex_device::deployment_url_from_environment(), device_id, jwt);
      },
      arg<std::string>("device_id"), optional_arg<std::string>("jwt")));
  table.add(commands::desktop_command("get_device_key_status", [](app::AppState& s) { return get_device_key_status(s); }));
  table.add(commands::desktop_command("get_convex_status", [](app::AppState& s) { return get_convex_status(s); }));
  // This installation's device id, made on first need; null while the
  // database is not open (and when it cannot be read, which is logged).
  table.add(commands::desktop_command("get_convex_device_id", [](app::AppState& s) {
    return db::get_substrate_device_id(s.db());
  }));
}

}  // namespace quaverlin::convex_commands
