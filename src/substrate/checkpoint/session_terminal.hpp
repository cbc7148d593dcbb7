#pragma once
// What checkpoints and restores need of a session's running terminal and
// agent: its histories, its live recording and scrollback. The terminal
// manager implements it; the substrate only calls it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::substrate::checkpoint {

// Recording bytes taken from a session's live tape, moved whole into a
// capture file (never read into memory): through a running recording writer,
// which starts the tape afresh; without one the tape was moved as it stood
// (`live_tape` names it, and putting the bytes back is done without the
// writer). The checkpoint streams the file into its payload.
struct CapturedRecording {
  std::filesystem::path file;
  std::optional<std::filesystem::path> live_tape;
};

class SessionTerminal {
 public:
  virtual ~SessionTerminal() = default;
  // The agent CLI's own record of the session working in `worktree`, if it
  // keeps one.
  virtual Result<std::optional<std::string>> agent_history(std::string_view session_id,
                                                           const std::filesystem::path& worktree) = 0;
  // The terminal's history (JSON Lines), if any.
  virtual Result<std::optional<std::string>> terminal_history(std::string_view session_id) = 0;
  // When the live recording started, in milliseconds since 1970.
  virtual std::optional<std::int64_t> recording_started_at_ms(std::string_view session_id) = 0;
  // Takes what the live tape holds into a capture file: through the
  // terminal's recording writer, which starts the tape afresh, or, without a
  // running writer, the tape as it stands; nothing when there is no tape.
  virtual Result<std::optional<CapturedRecording>> capture_recording(std::string_view session_id) = 0;
  // Puts captured bytes back in front of what was recorded since.
  virtual void restore_recording_after_failed_capture(std::string_view session_id,
                                                      const CapturedRecording& recording) = 0;
  // The captured bytes are safely stored; their capture file goes.
  virtual void release_captured_recording(std::string_view session_id, const CapturedRecording& recording) = 0;
  virtual Result<std::string> scrollback(std::string_view session_id) = 0;
};

}  // namespace quaverlin::substrate::checkpoint
