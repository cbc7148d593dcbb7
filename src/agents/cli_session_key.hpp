#pragma once
// Which conversation of its agent CLI a session (or guest agent) has: the one
// its agent is started in, and the one whose history its checkpoints capture
// and its restores clear. One answer for all of them.

#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::agents {

// What a session's or guest agent's row says of its agent.
struct StoredCliSession {
  std::string_view agent_type;      // the kind the row was made for
  std::string_view cli_session_id;  // the id stored for that kind, maybe blank
  std::string_view own_id;          // the row's own id, which is never the CLI's
  std::string_view derived_from;    // what the derived ids of the row are made from
};

// The agent CLI's session id for an agent of `agent_type`: the stored one
// (without surrounding white space) when the row was made for this kind and
// it has the form the CLI takes (a UUID for Claude Code and Codex), else the
// one derived for the kind; none for a kind whose ids are not derived.
[[nodiscard]] std::optional<std::string> cli_session_id_for(const StoredCliSession& stored,
                                                            std::string_view agent_type);

}  // namespace quaverlin::agents
