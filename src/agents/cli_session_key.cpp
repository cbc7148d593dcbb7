#include "agents/cli_session_key.hpp"

#include "db/cli_session_ids.hpp"

namespace quaverlin::agents {

std::optional<std::string> cli_session_id_for(const StoredCliSession& stored, std::string_view agent_type) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = stored.cli_session_id.find_first_not_of(kSpace);
  if (stored.agent_type == agent_type && first != std::string_view::npos) {
    const auto last = stored.cli_session_id.find_last_not_of(kSpace);
    const std::string trimmed{stored.cli_session_id.substr(first, last - first + 1)};
    const bool takes_uuid = agent_type == "claude-code" || agent_type == "codex";
    if (trimmed != stored.own_id && (!takes_uuid || db::parses_as_uuid(trimmed))) return trimmed;
  }
  return db::agent_cli_session_uuid(agent_type, stored.derived_from);
}

}  // namespace quaverlin::agents
