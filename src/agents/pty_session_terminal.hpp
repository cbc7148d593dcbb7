#pragma once
// What checkpoint capture and restore take from a session's terminal: its
// live recording (captured through the recording writer, which starts the
// tape afresh), its history file and its scrollback.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "substrate/checkpoint/session_terminal.hpp"
#include "terminal/pty_manager.hpp"

namespace quaverlin::agents {

class PtySessionTerminal final : public substrate::checkpoint::SessionTerminal {
 public:
  // How long a capture waits for the recording writer at least (more with more
  // output queued ahead of it).
  static constexpr std::chrono::milliseconds kCaptureTimeout{2000};

  // `data_dir` gives the data folder (empty while unknown); `agent_history`
  // the agent CLI's own record of a session, when the caller can read it.
  using AgentHistoryReader =
      std::function<Result<std::optional<std::string>>(std::string_view, const std::filesystem::path&)>;
  PtySessionTerminal(terminal::PtyManager& ptys, std::function<std::filesystem::path()> data_dir,
                     AgentHistoryReader agent_history = {});

  Result<std::optional<std::string>> agent_history(std::string_view session_id,
                                                   const std::filesystem::path& worktree) override;
  Result<std::optional<std::string>> terminal_history(std::string_view session_id) override;
  std::optional<std::int64_t> recording_started_at_ms(std::string_view session_id) override;
  Result<std::optional<substrate::checkpoint::CapturedRecording>> capture_recording(
      std::string_view session_id) override;
  void restore_recording_after_failed_capture(std::string_view session_id,
                                              const substrate::checkpoint::CapturedRecording& recording) override;
  void release_captured_recording(std::string_view session_id,
                                  const substrate::checkpoint::CapturedRecording& recording) override;
  Result<std::string> scrollback(std::string_view session_id) override;

 private:
  terminal::PtyManager& ptys_;
  std::function<std::filesystem::path()> data_dir_;
  AgentHistoryReader agent_history_;
};

}  // namespace quaverlin::agents
