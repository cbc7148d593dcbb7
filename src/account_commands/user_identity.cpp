#include "account_commands/user_identity.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include "analytics/analytics_identity.hpp"
#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "convex_device/backend_sync.hpp"
#include "sharing/sharing_service.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::account_commands {

namespace {

// The sync connection is signed in as the account it was made for: once
// that account is gone (signed out, or another user), it is closed and its
// key's status forgotten, so nothing more runs or is shown as that account.
void drop_sync_connection_unless_for(app::AppState& state, const std::string& user_id) {
  auto sync = convex_device::backend_sync(state);
  std::unique_ptr<convex_client::ConvexClient> dropped;
  {
    std::unique_lock lock(sync->mutex);
    auto& connection = sync->connection;
    const bool same_user = connection && connection->account && connection->account->user_id == user_id;
    if (user_id.empty() || !same_user) {
      if (connection) dropped = std::move(connection->client);
      connection.reset();
      sync->device_key.reset();
    }
  }
  // The client closes outside the lock.
  dropped.reset();
}

// How long a sign-out waits for the relay to take the ends of the shares.
constexpr std::chrono::milliseconds kShareEndLimit{1000};

// The shares and joined sessions were registered with the sign-in of the
// account signed in then: once that account is gone, they end as at the
// program's exit (guests are told, joined sessions are left), so that no
// guest reads or types on, and no registration is made, as that account.
void end_shares_unless_for(app::AppState& state, const std::string& before, const std::string& user_id) {
  if (!user_id.empty() && user_id == before) return;
  if (auto sharing = state.sharing()) sharing->end_for_sign_out(kShareEndLimit);
}

}  // namespace

Result<void> set_current_user_identity(app::AppState& state, std::string user_id, std::string display_name,
                                       std::optional<std::vector<std::string>> org_ids) {
  const std::string id(text::trim_white_space(user_id));
  const std::string name(text::trim_white_space(display_name));
  const bool complete = !id.empty() && !name.empty();
  std::optional<app::AppState::UserIdentity> identity;
  if (complete) identity = app::AppState::UserIdentity{id, name};
  const auto data_dir = state.data_dir();
  const auto before = state.current_user_identity();
  state.set_current_user_identity(std::move(identity), [&] {
    if (!data_dir.empty()) analytics::save_analytics_identity(data_dir, complete ? id : std::string());
  });
  // The account the device key is published for: the same user keeps the
  // organisations known when a caller names none.
  std::optional<convex_device::AccountIdentity> account;
  if (complete) {
    account = convex_device::AccountIdentity{id, org_ids.value_or(std::vector<std::string>{})};
    if (!org_ids) {
      if (auto stored = convex_device::stored_account_identity(state); stored && stored->user_id == id) {
        account->org_ids = std::move(stored->org_ids);
      }
    }
  }
  // Stored first: a connection still being made checks the stored account
  // before it is kept.
  auto stored = convex_device::store_account_identity(state, account);
  // The shares end first: dropping the sync connection waits for a call the
  // connection has under way (the device key's registration waits for the
  // backend's answer), and guests must not read or type on meanwhile.
  end_shares_unless_for(state, before ? before->user_id : std::string(), complete ? id : std::string());
  drop_sync_connection_unless_for(state, complete ? id : std::string());
  if (!stored) {
    return fail(AppError::internal("Failed to store the signed-in account: " + stored.error().text()));
  }
  return {};
}

void register_user_identity_commands(commands::CommandTable& table) {
  table.add(commands::desktop_command("set_current_user_identity", &set_current_user_identity,
                                      commands::arg<std::string>("user_id"), commands::arg<std::string>("display_name"),
                                      commands::optional_arg<std::vector<std::string>>("org_ids")));
}

}  // namespace quaverlin::account_commands
