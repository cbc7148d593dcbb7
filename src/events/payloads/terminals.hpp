#pragma once
// Payloads of the terminal events. Terminal output ("pty:data:<id>") reaches
// the desktop web view as a piece of the terminal's output stream (see
// events/terminal_output.hpp); the exit ("pty:exit:<id>") carries how the
// terminal's process ended.

#include <cstdint>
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

// "pty:data:<id>" to the desktop web view: `data` (standard base64) starts
// at byte `offset` of the terminal's run `run`, as a web-remote client's
// binary frame does, so that the page writes each byte once.
struct PtyDataPayload {
  std::uint64_t run = 0;
  std::uint64_t offset = 0;
  std::string data;
};
constexpr auto describe(records::tag<PtyDataPayload>) {
  using R = PtyDataPayload;
  return records::record<R>("PtyDataPayload", records::field("run", &R::run), records::field("offset", &R::offset),
                            records::field("data", &R::data));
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
