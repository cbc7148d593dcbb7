/*
 * Builds the paths of a session's settings by joining names, each function on top of the one
 * before; these functions themselves check nothing on disk.
 */
#include "agents/session_agent_settings.hpp"

#include "ids/short_sid.hpp"
#include "paths/paths.hpp"

namespace quaverlin::agents {

std::filesystem::path session_agent_settings_root() { return paths::quaverlin_home_dir() / "agent-settings"; }

std::filesystem::path session_agent_settings_dir(std::string_view session_id) {
  return session_agent_settings_root() / ids::short_sid_for(session_id);
}

std::filesystem::path session_opencode_config(std::string_view session_id) {
  return session_agent_settings_dir(session_id) / "opencode.json";
}

}  // namespace quaverlin::agents
