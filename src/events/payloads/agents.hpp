#pragma once
// Payloads of the agent-configuration, guest-agent, MCP-server and skills
// events. The agent configuration and guest agent rows carried by the
// "created" and "updated" events belong to their own code.

#include <optional>
#include <string>

#include "records/record.hpp"

namespace quaverlin::events::payloads {

// "agent_configs:deleted".
struct AgentConfigDeletedPayload {
  std::string id;
};
constexpr auto describe(records::tag<AgentConfigDeletedPayload>) {
  using R = AgentConfigDeletedPayload;
  return records::record<R>("AgentConfigDeletedPayload", records::field("id", &R::id));
}

// "guest_agents:deleted".
struct GuestAgentDeletedPayload {
  std::string id;
  std::string parent_session_id;
  std::string pty_key;
};
constexpr auto describe(records::tag<GuestAgentDeletedPayload>) {
  using R = GuestAgentDeletedPayload;
  return records::record<R>("GuestAgentDeletedPayload", records::field("id", &R::id),
                            records::field("parent_session_id", &R::parent_session_id),
                            records::field("pty_key", &R::pty_key));
}

// "mcp_servers:changed"; `project_id` null for servers of no project.
struct McpServersChangedPayload {
  std::optional<std::string> project_id;
};
constexpr auto describe(records::tag<McpServersChangedPayload>) {
  using R = McpServersChangedPayload;
  return records::record<R>("McpServersChangedPayload", records::field("project_id", &R::project_id));
}

// "skills:changed".
struct SkillsChangedPayload {
  std::string project_id;
  bool global = false;
};
constexpr auto describe(records::tag<SkillsChangedPayload>) {
  using R = SkillsChangedPayload;
  return records::record<R>("SkillsChangedPayload", records::field("project_id", &R::project_id),
                            records::field("global", &R::global));
}

}  // namespace quaverlin::events::payloads
