#pragma once
// Terminal ids: a session id for a session's agent terminal, or the session id
// followed by "::shell:" (an extra shell) or "::guest:" (a guest agent) and a
// suffix; ids holding ":path:" name their session before it.

#include <string_view>

namespace quaverlin::terminal {

// The session id behind a terminal id: the text before the first ":path:",
// then before "::guest:", then before "::shell:".
[[nodiscard]] std::string_view base_session_id(std::string_view terminal_id);

}  // namespace quaverlin::terminal
