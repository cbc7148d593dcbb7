#include "account_commands/user_identity.hpp"

#include "analytics/analytics_identity.hpp"
#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "convex_device/backend_sync.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::account_commands {

Result<void> set_current_user_identity(app::AppState& state, std::string user_id, std::string display_name,
                                       std::optional<std::vector<std::string>> org_ids) {
  const std::string id(text::trim_white_space(user_id));
  const std::string name(text::trim_white_space(display_name));
  const bool complete = !id.empty() && !name.empty();
  std::optional<app::AppState::UserIdentity> identity;
  if (complete) identity = app::AppState::UserIdentity{id, name};
  const auto data_dir = state.data_dir();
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
  if (auto stored = convex_device::store_account_identity(state, account); !stored) {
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
