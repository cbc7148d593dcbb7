#pragma once
// The settings commands of the table: the settings record, the database's
// key-value settings, the installed monospace fonts and the machine's local
// network address.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::commands {

void register_settings_commands(CommandTable& table);

// What `update_portable_config` answers once the settings are saved: why the
// running web remote does not follow the saved section, if it does not (the
// save itself stands).
struct PortableConfigSaved {
  std::optional<std::string> web_remote_error;
};

constexpr auto describe(records::tag<PortableConfigSaved>) {
  using R = PortableConfigSaved;
  return records::record<R>("PortableConfigSaved", records::field("web_remote_error", &R::web_remote_error));
}

// Brings the running web remote in line with the saved settings after a
// save; answers why it does not follow them, when no save was told so yet.
using ApplyWebRemoteSection = std::function<std::optional<std::string>(app::AppState&)>;

// The row of `update_portable_config`. The settings rows have no web remote
// to apply the section to (it sits above them): its module registers the row
// again with its own `apply`.
CommandRow update_portable_config_row(ApplyWebRemoteSection apply);

// The address of the interface this machine would reach the internet
// through; no packet is sent.
Result<std::string> get_local_ip();

// Family names of the installed monospace fonts, sorted, each once.
Result<std::vector<std::string>> list_monospace_fonts();

}  // namespace quaverlin::commands
