#pragma once
// The application commands that only the desktop program carries: the tray
// commands, the account-connection hand-off, the update installation, the
// editor and terminal launchers and the clipboard steps.

#include <memory>

#include "commands/command_table.hpp"
#include "db/pool.hpp"

namespace quaverlin::shell {

struct Shell;

void register_desktop_commands(commands::CommandTable& table, Shell& shell);

// A copy of the application's command table with the desktop rows added.
std::shared_ptr<const commands::CommandTable> desktop_command_table(Shell& shell,
                                                                    const commands::CommandTable& application_table);

// The account-connection service's page for a provider, carrying `state`;
// none for a provider that cannot be connected through the browser. The
// service's address is the one in effect for `pool` (see
// forge::account_service_origin), its own without a database.
std::optional<std::string> connect_page_url(std::string_view forge_type, std::string_view state,
                                            const db::Pool* pool = nullptr);

}  // namespace quaverlin::shell
