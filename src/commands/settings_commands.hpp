#pragma once
// The settings commands of the table: the settings record, the database's
// key-value settings, the installed monospace fonts and the machine's local
// network address.

#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::commands {

void register_settings_commands(CommandTable& table);

// The address of the interface this machine would reach the internet
// through; no packet is sent.
Result<std::string> get_local_ip();

// Family names of the installed monospace fonts, sorted, each once.
Result<std::vector<std::string>> list_monospace_fonts();

}  // namespace quaverlin::commands
