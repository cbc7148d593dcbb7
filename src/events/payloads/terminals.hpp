#pragma once
// Payloads of the terminal events. Terminal output ("pty:data:<id>") is a
// byte list and the exit ("pty:exit:<id>") carries no payload; see
// events/pty_output.hpp.

#include <string>

#include "records/record.hpp"

namespace quaverlin::events::payloads {

// "runtime:terminal_history_changed": lines were appended to the session's
// terminal history file.
struct TerminalHistoryChangedPayload {
  std::string session_id;
};
constexpr auto describe(records::tag<TerminalHistoryChangedPayload>) {
  using R = TerminalHistoryChangedPayload;
  return records::record<R>("TerminalHistoryChangedPayload", records::field("sessionId", &R::session_id));
}

}  // namespace quaverlin::events::payloads
