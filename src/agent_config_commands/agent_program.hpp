#pragma once
// Whether an agent configuration's program can be started on this machine:
// a path names an executable file, a bare name is found on PATH or in the
// user's tool folders. Settings warns about a program that is not there.

#include <optional>
#include <string>
#include <string_view>

#include "records/describe.hpp"

namespace quaverlin::agent_config_commands {

struct AgentProgramCheck {
  bool found = false;
  // The program that would start: the path itself, or what the name resolved to.
  std::optional<std::string> path;
  friend bool operator==(const AgentProgramCheck&, const AgentProgramCheck&) = default;
};
constexpr auto describe(records::tag<AgentProgramCheck>) {
  using R = AgentProgramCheck;
  return records::record<R>("AgentProgramCheck", records::field("found", &R::found), records::field("path", &R::path));
}

[[nodiscard]] AgentProgramCheck check_agent_program(std::string_view program);

}  // namespace quaverlin::agent_config_commands
