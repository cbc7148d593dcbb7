#include "account_commands/user_identity.hpp"

#include "analytics/analytics_identity.hpp"
#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::account_commands {

void set_current_user_identity(app::AppState& state, std::string user_id, std::string display_name) {
  const std::string id(text::trim_white_space(user_id));
  const std::string name(text::trim_white_space(display_name));
  const bool complete = !id.empty() && !name.empty();
  std::optional<app::AppState::UserIdentity> identity;
  if (complete) identity = app::AppState::UserIdentity{id, name};
  const auto data_dir = state.data_dir();
  state.set_current_user_identity(std::move(identity), [&] {
    if (!data_dir.empty()) analytics::save_analytics_identity(data_dir, complete ? id : std::string());
  });
}

void register_user_identity_commands(commands::CommandTable& table) {
  table.add(commands::desktop_command("set_current_user_identity", &set_current_user_identity,
                                      commands::arg<std::string>("user_id"), commands::arg<std::string>("display_name")));
}

}  // namespace quaverlin::account_commands
