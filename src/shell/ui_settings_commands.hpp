#pragma once
// Two settings commands of the desktop front end that act on the shell
// itself: the main window's zoom, and the sign-in client's stored state.
// Neither is offered over the web remote.

#include <filesystem>

#include "commands/command_table.hpp"
#include "error/app_error.hpp"

namespace quaverlin::shell {

struct Shell;

// The factor applied for a requested zoom: 1.0 for a value that is not
// finite, else the value held between 0.75 and 3.0.
[[nodiscard]] double clamp_ui_zoom(double requested);

// "clerk-store" in the application's own data folder, which the sign-in
// client keeps its state in (QUAVERLIN_DATA_DIR does not move it).
Result<std::filesystem::path> clerk_store_path();
// Deletes that file so sign-in can start afresh; a missing file is no error,
// a folder in its place is refused and left as it is.
Result<void> reset_clerk_store();

void register_ui_settings_commands(commands::CommandTable& table, Shell& shell);

}  // namespace quaverlin::shell
