#pragma once
// The settings commands of the table: the settings record, the database's
// key-value settings, the agent programs found on this machine, the installed
// monospace fonts and the machine's local network address.

#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::commands {

void register_settings_commands(CommandTable& table);

// One built-in agent program and whether it was found on this machine.
struct AgentPreset {
  std::string id;
  std::string name;
  std::string description;
  std::string command;  // the full path when found, else the bare program name
  std::vector<std::string> args;
  bool available = false;
  friend bool operator==(const AgentPreset&, const AgentPreset&) = default;
};
constexpr auto describe(records::tag<AgentPreset>) {
  using R = AgentPreset;
  return records::record<R>("AgentPreset", records::field("id", &R::id), records::field("name", &R::name),
                            records::field("description", &R::description), records::field("command", &R::command),
                            records::field("args", &R::args), records::field("available", &R::available));
}

std::vector<AgentPreset> get_available_agents();

// The address of the interface this machine would reach the internet
// through; no packet is sent.
Result<std::string> get_local_ip();

// Family names of the installed monospace fonts, sorted, each once.
Result<std::vector<std::string>> list_monospace_fonts();

}  // namespace quaverlin::commands
