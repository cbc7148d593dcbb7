#include "substrate/checkpoint/checkpoint_command.hpp"

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/zorv/state_dir.hpp"

namespace quaverlin::substrate::checkpoint {

namespace fs = std::filesystem;
using zorv::HistoryKind;
using zorv::HistorySnapshot;

namespace {

constexpr std::string_view kCommand = "create_session_checkpoint";
constexpr std::string_view kLogTarget = "quaverlin_lib::domain::session_capture";

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// Replaces one history of the session-state folder with what the terminal
// gives; the snapshot of what was there before, to undo it.
Result<std::optional<HistorySnapshot>> capture_history(HistoryKind kind, const fs::path& worktree,
                                                       const Result<std::optional<std::string>>& bytes) {
  if (!bytes) return fail(bytes.error());
  auto snapshot = zorv::snapshot_history_state(kind, worktree);
  if (!snapshot) return fail(AppError::io(snapshot.error().display()));
  if (!*bytes) return std::optional<HistorySnapshot>{};
  if (auto r = zorv::write_history_state(kind, worktree, **bytes); !r) {
    (void)zorv::restore_history_state(kind, *snapshot, worktree);
    return fail(AppError::io(r.error().display()));
  }
  return *snapshot;
}

void undo_history(HistoryKind kind, const std::optional<std::optional<HistorySnapshot>>& captured,
                  const fs::path& worktree) {
  if (!captured) return;
  if (auto r = zorv::restore_history_state(kind, *captured, worktree); !r) {
    logging::logger(kLogTarget)->warn("{}: failed to restore {} history after checkpoint failure: {}", kCommand,
                                      kind == HistoryKind::agent ? "agent" : "terminal", r.error().display());
  }
}

}  // namespace

Result<SessionCheckpointRow> create_session_checkpoint(CheckpointCommandServices& services,
                                                       std::string_view session_id, std::string_view title,
                                                       std::optional<std::string> description) {
  const std::string clean_title = trimmed(title);
  if (clean_title.empty()) return fail(AppError::internal(fmt::format("{}: title must not be empty", kCommand)));
  if (description) {
    *description = trimmed(*description);
    if (description->empty()) description.reset();
  }
  auto worktree = services.resolve_workspace(session_id);
  if (!worktree) return fail(worktree.error());
  SessionTerminal& terminal = services.terminal;
  std::optional<std::optional<HistorySnapshot>> agent_snapshot;
  std::optional<std::optional<HistorySnapshot>> terminal_snapshot;
  auto agent = capture_history(HistoryKind::agent, *worktree, terminal.agent_history(session_id));
  if (!agent) return fail(agent.error());
  agent_snapshot = std::move(*agent);
  auto history = capture_history(HistoryKind::terminal, *worktree, terminal.terminal_history(session_id));
  if (!history) {
    undo_history(HistoryKind::agent, agent_snapshot, *worktree);
    return fail(history.error());
  }
  terminal_snapshot = std::move(*history);
  const auto started = terminal.recording_started_at_ms(session_id);
  auto recording = terminal.capture_recording(session_id);
  if (!recording) {
    undo_history(HistoryKind::terminal, terminal_snapshot, *worktree);
    undo_history(HistoryKind::agent, agent_snapshot, *worktree);
    return fail(recording.error());
  }
  std::optional<std::string> scrollback;
  if (auto read = terminal.scrollback(session_id)) scrollback = std::move(*read);
  CheckpointRequest request;
  request.worktree = *worktree;
  request.session_id = std::string(session_id);
  request.title = clean_title;
  request.description = description;
  request.recording_started_at_ms = started;
  if (*recording) request.recording = (*recording)->bytes;
  request.scrollback = scrollback;
  auto row = substrate_create_checkpoint(request);
  if (!row) {
    if (*recording) terminal.restore_recording_after_failed_capture(session_id, **recording);
    undo_history(HistoryKind::agent, agent_snapshot, *worktree);
    undo_history(HistoryKind::terminal, terminal_snapshot, *worktree);
    return fail(row.error());
  }
  // The live recording is let go only now that its bytes are in a checkpoint.
  if (*recording) terminal.release_captured_recording(session_id, **recording);
  services.push_session_refs(session_id, kCommand);
  json::Object payload;
  payload.insert_or_assign("sessionId", json::Value(std::string(session_id)));
  payload.insert_or_assign("checkpointId", json::Value(row->id));
  services.emit_event("session:checkpoint_created", json::Value(std::move(payload)));
  return row;
}

}  // namespace quaverlin::substrate::checkpoint
