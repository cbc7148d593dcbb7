/*
 * Reads, captures and gives back what a session's terminal has left, for checkpoints. Text that
 * isn't there comes back as an empty optional, kept apart from a real error. A capture goes
 * through the running writer or, when there is none, takes the tape from disk. The record's
 * live_tape keeps which of the two it was, and putting a recording back reads it to choose its own
 * way.
 */
#include "agents/pty_session_terminal.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "terminal/live_tape.hpp"
#include "terminal/recording_format.hpp"
#include "terminal/terminal_history.hpp"

namespace quaverlin::agents {
namespace {

// The whole file, none when it is missing or empty.
Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path) {
  std::error_code ec;
  // An error from the check itself also reads as a missing file, since this form of exists returns
  // false then.
  if (!std::filesystem::exists(path, ec)) return std::optional<std::string>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(AppError::io(fmt::format("Failed to read {}", path.string())));
  std::ostringstream out;
  out << in.rdbuf();
  std::string text = std::move(out).str();
  if (text.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(text)};
}

}  // namespace

PtySessionTerminal::PtySessionTerminal(terminal::PtyManager& ptys, std::function<std::filesystem::path()> data_dir,
                                       AgentHistoryReader agent_history)
    : ptys_(ptys), data_dir_(std::move(data_dir)), agent_history_(std::move(agent_history)) {}

Result<std::optional<std::string>> PtySessionTerminal::agent_history(std::string_view session_id,
                                                                    const std::filesystem::path& worktree) {
  // The reader may be left out at construction, and calling an empty std::function would throw.
  if (!agent_history_) return std::optional<std::string>{};
  return agent_history_(session_id, worktree);
}

Result<std::optional<std::string>> PtySessionTerminal::terminal_history(std::string_view session_id) {
  // Asked anew on each call, as the folder may still be unknown. Joining onto an empty path would
  // give one relative to the working directory.
  const auto folder = data_dir_();
  if (folder.empty()) return std::optional<std::string>{};
  return read_optional_file(terminal::terminal_history_path(folder, session_id));
}

std::optional<std::int64_t> PtySessionTerminal::recording_started_at_ms(std::string_view session_id) {
  const auto folder = data_dir_();
  if (folder.empty()) return std::nullopt;
  return terminal::read_recording_header_timestamp(folder / "recordings", session_id);
}

Result<std::optional<substrate::checkpoint::CapturedRecording>> PtySessionTerminal::capture_recording(
    std::string_view session_id) {
  using Captured = std::optional<substrate::checkpoint::CapturedRecording>;
  // Two layers: an empty optional means that no writer took the request, an engaged one holds the
  // writer's own result. A writer's failure is returned here and doesn't fall through to taking
  // the tape directly.
  if (auto captured = ptys_.capture_recording(session_id, kCaptureTimeout)) {
    if (!*captured) return fail(captured->error());
    // Leaving live_tape empty marks a capture made by the writer.
    return Captured{substrate::checkpoint::CapturedRecording{std::move(**captured), std::nullopt}};
  }
  // No running writer (the terminal was killed, or its writer ended): the
  // tape is taken as it stands.
  const auto folder = data_dir_();
  if (folder.empty()) return Captured{};
  auto path = terminal::session_recording_path(folder / "recordings", session_id);
  auto taken = terminal::take_live_tape(path);
  if (!taken) return Captured{};
  // The tape's path goes along, so that a later restore puts the file back there without asking a
  // writer.
  return Captured{substrate::checkpoint::CapturedRecording{std::move(*taken), std::move(path)}};
}

void PtySessionTerminal::restore_recording_after_failed_capture(
    std::string_view session_id, const substrate::checkpoint::CapturedRecording& recording) {
  // Through the writer that took it; when there is none (any more), here.
  if (!recording.live_tape && ptys_.restore_recording_after_failed_capture(session_id, recording.file)) return;
  const auto tape = recording.live_tape
                        ? *recording.live_tape
                        : terminal::session_recording_path(data_dir_() / "recordings", session_id);
  if (auto back = terminal::put_back_captured_tape(tape, recording.file); !back) {
    logging::logger("quaverlin_lib::pty::recording")
        ->warn("restore_recording_after_failed_capture: failed to put {} back: {}", recording.file.string(),
               back.error().text());
  }
}

void PtySessionTerminal::release_captured_recording(std::string_view,
                                                    const substrate::checkpoint::CapturedRecording& recording) {
  terminal::remove_capture_file(recording.file, "release_captured_recording");
}

Result<std::string> PtySessionTerminal::scrollback(std::string_view session_id) {
  return ptys_.get_live_scrollback(session_id);
}

}  // namespace quaverlin::agents
