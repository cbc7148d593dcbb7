#pragma once
// The application's one command table: every area's rows, assembled here
// and handed to the transports (the desktop shell's invoke route and the
// web remote), which serve it but do not build it.

#include <memory>

#include "commands/command_table.hpp"

namespace quaverlin::application {

// Every command row of the application, built once.
std::shared_ptr<const commands::CommandTable> application_command_table();

}  // namespace quaverlin::application
