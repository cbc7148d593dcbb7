#pragma once
// Payloads of the terminal events. Terminal output ("pty:data:<id>") is a
// byte list (see events/pty_output.hpp); the exit ("pty:exit:<id>") carries
// how the terminal's process ended.

#include <optional>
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

// "pty:exit:<id>": the exit code of a process that exited, or the signal
// that ended it; both null when the process had not ended yet as the
// terminal closed (it let go of the terminal and lives on).
struct PtyExitPayload {
  std::optional<int> exit_code;
  std::optional<int> signal;
};
constexpr auto describe(records::tag<PtyExitPayload>) {
  using R = PtyExitPayload;
  return records::record<R>("PtyExitPayload", records::field("exitCode", &R::exit_code),
                            records::field("signal", &R::signal));
}

}  // namespace quaverlin::events::payloads
