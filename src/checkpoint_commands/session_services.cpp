#include "checkpoint_commands/session_services.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "agents/cli_session_key.hpp"
#include "agents/history_kind.hpp"
#include "agents/native_history.hpp"
#include "agents/opencode_session.hpp"
#include "agents/pty_session_terminal.hpp"
#include "checkpoint_commands/session_ref_pushes.hpp"
#include "commands/git_commands.hpp"
#include "db/session_state.hpp"
#include "db/sessions.hpp"
#include "files/atomic_write.hpp"
#include "ids/short_sid.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "session_workspace/session_lookup.hpp"
#include "session_registry/session_manager.hpp"
#include "session_workspace/session_worktree.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "substrate/publish/publish_line.hpp"
#include "terminal/live_tape.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/recording_format.hpp"
#include "terminal/terminal_history.hpp"
#include "terminal_commands/pty_commands.hpp"
#include "terminal_commands/scrollback.hpp"

namespace quaverlin::checkpoint_commands {

namespace fs = std::filesystem;
using substrate::checkpoint::CapturedRecording;

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::domain::session_checkpoint";

// The agent key of a session: the agent CLI's own session id, the one its
// agent is started in; none for an agent that keeps no conversation we know.
std::optional<std::string> agent_history_key(const db::SessionRecord& session) {
  const std::string short_id = ids::short_sid_for(session.id);
  return agents::cli_session_id_for({session.agent_type, session.cli_session_id, session.id, short_id},
                                    session.agent_type);
}

// The agent CLI's own record of a session, read from the agent's files
// whether or not its terminal runs.
Result<std::optional<std::string>> read_session_agent_history(app::AppState& state, std::string_view session_id,
                                                              const fs::path& worktree) {
  auto sessions = state.sessions();
  if (!sessions) return fail(AppError::internal("Session manager not initialized"));
  const auto session = sessions->get_session_state(session_id);
  if (!session) return fail(AppError::not_found(fmt::format("Session {} not found", session_id)));
  const auto key = agent_history_key(*session);
  if (!key) return std::optional<std::string>{};
  auto read = agents::read_agent_native_history(session->agent_type, *key, worktree);
  if (!read) return fail(AppError::internal(read.error()));
  return std::move(*read);
}

// The checkpoint's agent history goes back to the agent: the agent's own
// record is cleared, so that its next start takes the history of the
// session-state folder. A Codex session restored to a checkpoint without
// history keeps the records that make it resumable. A history another kind
// of agent wrote (the session changed its agent since) is not this agent's:
// it leaves the session-state folder, and the agent keeps its own record.
void restore_agent_history(app::AppState& state, std::string_view session_id,
                           const substrate::checkpoint::RestoredTerminalState& restored) {
  auto sessions = state.sessions();
  if (!sessions || restored.worktree.empty()) return;
  const auto session = sessions->get_session_state(session_id);
  if (!session) return;
  auto log = logging::logger(kLogTarget);
  const auto key = agent_history_key(*session);
  if (!key) return;
  if (restored.hydrated) {
    auto saved = substrate::checkpoint::read_agent_history_state(restored.worktree);
    if (saved && *saved && agents::history_of_another_kind(session->agent_type, **saved)) {
      log->warn("substrate restore: the agent history of the checkpoint restored in {} is not one {} wrote; the "
                "agent keeps its own",
                session_id, session->agent_type);
      if (auto cleared = substrate::zorv::clear_history_state(substrate::zorv::HistoryKind::agent, restored.worktree);
          !cleared) {
        log->warn("substrate restore: failed to clear the other agent's history for {}: {}", session_id,
                  cleared.error().display());
      }
      return;
    }
  }
  if (!restored.hydrated) {
    if (auto bootstrap = agents::build_agent_bootstrap_history(session->agent_type, *key)) {
      if (auto written = substrate::zorv::write_history_state(substrate::zorv::HistoryKind::agent, restored.worktree,
                                                              *bootstrap);
          !written) {
        log->warn("substrate restore: failed to seed empty session bootstrap for {}: {}", session_id,
                  written.error().display());
      }
    }
  }
  if (auto failed = agents::clear_native_agent_history(session->agent_type, *key, restored.worktree)) {
    log->warn("substrate restore: failed to clear native agent history for {}: {}", session_id, *failed);
  }
}

// A session with no live terminal: nothing to capture but the agent's own
// history, nothing to restore.
class NoTerminal final : public substrate::checkpoint::SessionTerminal {
 public:
  explicit NoTerminal(app::AppState& state) : state_(state) {}
  Result<std::optional<std::string>> agent_history(std::string_view id, const fs::path& worktree) override {
    return read_session_agent_history(state_, id, worktree);
  }
  Result<std::optional<std::string>> terminal_history(std::string_view) override {
    return std::optional<std::string>{};
  }
  std::optional<std::int64_t> recording_started_at_ms(std::string_view) override { return std::nullopt; }
  Result<std::optional<CapturedRecording>> capture_recording(std::string_view) override {
    return std::optional<CapturedRecording>{};
  }
  void restore_recording_after_failed_capture(std::string_view, const CapturedRecording&) override {}
  void release_captured_recording(std::string_view, const CapturedRecording&) override {}
  Result<std::string> scrollback(std::string_view) override { return std::string(); }

 private:
  app::AppState& state_;
};

// The terminal manager and the reader it borrows, kept alive together.
class ManagedTerminal final : public substrate::checkpoint::SessionTerminal {
 public:
  ManagedTerminal(std::shared_ptr<terminal::PtyManager> ptys, app::AppState& state)
      : ptys_(std::move(ptys)),
        state_(state),
        inner_(*ptys_, [&state] { return state.data_dir(); },
               [&state](std::string_view id, const fs::path& worktree) {
                 return read_session_agent_history(state, id, worktree);
               }) {}
  Result<std::optional<std::string>> agent_history(std::string_view id, const fs::path& worktree) override {
    return inner_.agent_history(id, worktree);
  }
  Result<std::optional<std::string>> terminal_history(std::string_view id) override {
    return inner_.terminal_history(id);
  }
  std::optional<std::int64_t> recording_started_at_ms(std::string_view id) override {
    return inner_.recording_started_at_ms(id);
  }
  Result<std::optional<CapturedRecording>> capture_recording(std::string_view id) override {
    return inner_.capture_recording(id);
  }
  void restore_recording_after_failed_capture(std::string_view id, const CapturedRecording& r) override {
    inner_.restore_recording_after_failed_capture(id, r);
  }
  void release_captured_recording(std::string_view id, const CapturedRecording& r) override {
    inner_.release_captured_recording(id, r);
  }
  // What the session's view shows: the stored scrollback and the live output.
  Result<std::string> scrollback(std::string_view id) override {
    auto joined = terminal_commands::load_terminal_scrollback(state_, id);
    if (!joined) return fail(joined.error());
    return std::string(joined->begin(), joined->end());
  }

 private:
  std::shared_ptr<terminal::PtyManager> ptys_;
  app::AppState& state_;
  agents::PtySessionTerminal inner_;
};

// The checkpoint's scrollback, terminal history and an empty live tape, as
// the restored terminal will find them; each step only logs its failure.
void restore_outside_state(app::AppState& state, std::string_view session_id,
                           const substrate::checkpoint::RestoredTerminalState& restored) {
  auto log = logging::logger(kLogTarget);
  if (auto db = state.db().try_get()) {
    std::optional<db::Bytes> bytes;
    if (restored.scrollback) bytes = db::Bytes(restored.scrollback->begin(), restored.scrollback->end());
    if (auto saved = db::save_session_scrollback(*db, session_id, bytes); !saved) {
      log->warn("substrate restore: failed to persist scrollback for {}: {}", session_id, saved.error().display());
    }
  }
  restore_agent_history(state, session_id, restored);
  const fs::path data = state.data_dir();
  if (data.empty()) return;
  const fs::path history = terminal::terminal_history_path(data, session_id);
  std::error_code ec;
  if (!restored.terminal_history) {
    if (!fs::remove(history, ec) && ec) {
      log->warn("substrate restore: failed to clear terminal history for {}: {}", session_id, ec.message());
    }
  } else {
    fs::create_directories(history.parent_path(), ec);
    if (ec) {
      log->warn("substrate restore: failed to create terminal history dir for {}: {}", session_id, ec.message());
      return;
    }
    if (auto written = files::write_file_atomic(history, *restored.terminal_history); !written) {
      log->warn("substrate restore: failed to persist terminal history for {}: {}", session_id,
                written.error().display());
    }
  }
  // A running terminal's writer starts its tape afresh itself: a tape
  // removed under it would leave it writing into a file nothing reads.
  if (auto ptys = state.terminals()) {
    if (auto rotated = ptys->capture_recording(session_id, std::chrono::seconds(2))) {
      if (*rotated) {
        terminal::remove_capture_file(**rotated, "substrate restore");
        return;
      }
      log->warn("substrate restore: the running writer could not start the live tape of {} afresh: {}", session_id,
                rotated->error().text());
    }
  }
  const fs::path tape = terminal::session_recording_path(data / "recordings", session_id);
  if (!fs::remove(tape, ec) && ec) {
    log->warn("substrate restore: failed to clear DVR live tape for {}: {}", session_id, ec.message());
  }
}

}  // namespace

std::unique_ptr<substrate::checkpoint::SessionTerminal> session_terminal(app::AppState& state) {
  if (auto ptys = state.terminals()) return std::make_unique<ManagedTerminal>(std::move(ptys), state);
  return std::make_unique<NoTerminal>(state);
}

void push_session_substrate_refs(app::AppState& state, std::string_view session_id, std::string_view reason) {
  session_ref_pushes(state)->push_later(state, session_id, reason);
}

void emit_json_event(app::AppState& state, std::string_view event, const json::Value& payload) {
  state.events().emit_json(event, json::to_string(payload));
}

substrate::checkpoint::CheckpointCommandServices checkpoint_services(app::AppState& state,
                                                                     substrate::checkpoint::SessionTerminal& terminal) {
  return substrate::checkpoint::CheckpointCommandServices{
      terminal,
      [&state](std::string_view id) { return session_workspace::require_session_worktree(state, id); },
      [&state](std::string_view id, std::string_view reason) { push_session_substrate_refs(state, id, reason); },
      [&state](std::string_view event, const json::Value& payload) { emit_json_event(state, event, payload); }};
}

substrate::checkpoint::RestoreServices restore_services(app::AppState& state,
                                                        substrate::checkpoint::SessionTerminal& terminal) {
  substrate::checkpoint::RestoreServices services{terminal, {}, {}, {}, {}, {}};
  // Every terminal of the session runs in its worktree (its agent, its guest
  // agents, its shells): all of them have ended before the restore captures
  // and replaces the files. One still starting counts: its agent may already
  // have asked for this restore, and the kill waits for the start to finish.
  // They stop as at the session's end, the session kept open: their sandbox
  // registrations and settings copies go with them, while the agent's start
  // is kept for starting it again in the restored worktree.
  services.stop_terminal = [&state](std::string_view id) {
    const std::size_t stopped = terminal_commands::stop_session_terminals(state, id);
    if (stopped > 0) {
      logging::logger(kLogTarget)->info("substrate restore: stopped {} terminal(s) of {}", stopped, id);
    }
  };
  services.restore_outside_state = [&state](std::string_view id,
                                            const substrate::checkpoint::RestoredTerminalState& restored) {
    restore_outside_state(state, id, restored);
  };
  services.set_current_checkpoint = [&state](std::string_view id, const std::optional<std::string>& checkpoint) {
    auto db = state.db().try_get();
    if (!db) return;
    if (auto written = db::write_session_current_checkpoint(*db, id, checkpoint); !written) {
      logging::logger(kLogTarget)->warn("substrate restore: failed to record the current checkpoint of {}: {}", id,
                                        written.error().display());
    }
  };
  services.push_session_refs = [&state](std::string_view id, std::string_view reason) {
    push_session_substrate_refs(state, id, reason);
  };
  services.emit_event = [&state](std::string_view event, const json::Value& payload) {
    emit_json_event(state, event, payload);
  };
  return services;
}

void finish_interrupted_restores(app::AppState& state) {
  auto sessions = state.sessions();
  if (!sessions) return;
  auto log = logging::logger(kLogTarget);
  std::unique_ptr<substrate::checkpoint::SessionTerminal> terminal;
  for (const auto& record : sessions->list_session_states()) {
    const fs::path worktree = session_workspace::session_worktree_folder(record.id);
    if (!substrate::checkpoint::restore_pending(worktree)) continue;
    auto place = session_workspace::find_session_project(state, record.id, "its restore can't be finished");
    if (!place) {
      log->warn("substrate restore: the interrupted restore of {} can't be finished: {}", record.id,
                place.error().display());
      continue;
    }
    if (!terminal) terminal = session_terminal(state);
    auto services = restore_services(state, *terminal);
    if (auto finished = substrate::checkpoint::finish_interrupted_restore(services, record.id, place->bare, worktree,
                                                                          place->short_sid);
        !finished) {
      log->warn("substrate restore: failed to finish the interrupted restore of {}: {}", record.id,
                finished.error().display());
    }
  }
}

}  // namespace quaverlin::checkpoint_commands
