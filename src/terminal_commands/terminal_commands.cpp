#include "terminal_commands/terminal_commands.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "platform/login_shell.hpp"
#include "session_workspace/session_worktree.hpp"
#include "substrate/zorv/payload_tree.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "terminal/pasted_image.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/recording_commands.hpp"
#include "terminal/recording_format.hpp"
#include "terminal/terminal_history.hpp"
#include "terminal_commands/checkpoint_history.hpp"
#include "terminal_commands/pty_commands.hpp"

namespace quaverlin::terminal {

constexpr auto describe(records::tag<RecordingInfo>) {
  using R = RecordingInfo;
  return records::record<R>("RecordingInfo", records::field("exists", &R::exists),
                            records::field("duration_ms", &R::duration_ms), records::field("file_size", &R::file_size));
}

}  // namespace quaverlin::terminal

namespace quaverlin::terminal_commands {
namespace {

using app::AppState;
using commands::arg;
using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// What a session's checkpoints took from its live tape: the recording chunks
// of its session-state folder (a restore puts back those of the checkpoint),
// with the live tape after them. Nothing when there are no chunks.
Result<std::optional<std::string>> checkpointed_recording(std::string_view session_id, const std::string& live_tail) {
  namespace zorv = substrate::zorv;
  const auto worktree = session_workspace::session_worktree_folder(session_id);
  auto chunks = zorv::list_chunk_files(zorv::session_state_dir(worktree) / "recording", "cast");
  if (!chunks) return fail(AppError::io(chunks.error().display()));
  if (chunks->empty()) return std::optional<std::string>();
  auto joined = zorv::join_recording_chunks(*chunks, live_tail);
  if (!joined) return fail(AppError::io(joined.error().display()));
  return std::move(*joined);
}

// Every recording command reads the same sources, so the summary and the
// data always describe the same recording.
terminal::RecordingSources recording_sources(const AppState& state) {
  terminal::RecordingSources sources;
  const auto data_dir = state.data_dir();
  if (!data_dir.empty()) sources.recordings = data_dir / "recordings";
  sources.substrate_recording = checkpointed_recording;
  if (auto terminals = state.terminals()) {
    sources.flush_live = [terminals = std::move(terminals)](std::string_view session_id) {
      // A writer that does not answer in time leaves its last output out.
      terminals->flush_recording(session_id, std::chrono::seconds(2));
    };
  }
  return sources;
}

terminal::HistorySources history_sources(AppState& state) {
  terminal::HistorySources sources;
  const auto data_dir = state.data_dir();
  if (!data_dir.empty()) sources.data_dir = data_dir;
  sources.checkpoint_history = [&state](std::string_view session_id) {
    return current_checkpoint_terminal_history(state, session_id);
  };
  return sources;
}

Result<Bytes> get_recording_data(AppState& state, std::string session_id) {
  auto data = terminal::get_recording_data(recording_sources(state), session_id);
  if (!data) return fail(data.error());
  return to_bytes(*data);
}

Result<terminal::RecordingInfo> get_recording_info(AppState& state, std::string session_id) {
  return terminal::get_recording_info(recording_sources(state), session_id);
}

Result<void> export_recording(AppState& state, std::string session_id, std::string dest_path) {
  return terminal::export_recording(recording_sources(state), session_id, dest_path);
}

Result<Bytes> import_recording(AppState&, std::string file_path) {
  auto data = terminal::import_recording(file_path);
  if (!data) return fail(data.error());
  return to_bytes(*data);
}

// A screen snapshot of the front end's terminal, added to the live tape.
Result<void> write_recording_keyframe(AppState& state, std::string session_id, std::string data) {
  auto terminals = state.terminals();
  if (!terminals) return fail(AppError::internal("Terminal manager not initialized"));
  return terminal::write_recording_keyframe(recording_sources(state), *terminals, session_id, data);
}

Result<std::vector<terminal::TerminalLine>> pty_get_history(AppState& state, std::string session_id) {
  return terminal::pty_get_history(history_sources(state), session_id);
}

Result<void> pty_append_history(AppState& state, std::string session_id, std::vector<terminal::TerminalLine> lines) {
  return terminal::pty_append_history(&state.events(), history_sources(state), session_id, lines);
}

// Whether the terminal runs or is being started.
bool terminal_runs(const AppState& state, std::string_view terminal_id) {
  const auto terminals = state.terminals();
  return terminals && terminals->running_or_starting(terminal_id);
}

// A pasted image as a file for the terminal's agent to read: with the
// terminal named (one that runs), in its own folder of pasted images, which
// its sandbox shows; otherwise (or before the data folder is known) in the
// temporary folder. The bytes come as the request's binary frame over the
// web remote.
Result<std::string> pty_paste_image(AppState& state, commands::SentBytes data, std::string mime_type,
                                    std::optional<std::string> session_id) {
  std::filesystem::path folder = std::filesystem::temp_directory_path();
  if (session_id) {
    if (!terminal::is_valid_terminal_id(*session_id)) return fail(AppError::invalid_operation("Invalid session ID"));
    if (!terminal_runs(state, *session_id)) return fail(AppError::not_found("Session not found"));
    if (const auto data_dir = state.data_dir(); !data_dir.empty()) {
      folder = terminal::pasted_images_folder(data_dir, *session_id);
    }
  }
  // Another terminal's folder goes in that terminal's start turn, so that no
  // start makes it and binds it into its sandbox in between.
  const auto unless_running = [&state](std::string_view terminal_id, const std::function<void()>& remove) {
    const auto turn = wait_for_spawn_turn(terminal_id);
    if (!terminal_runs(state, terminal_id)) remove();
  };
  return terminal::pty_paste_image(folder, data.bytes(), mime_type, unless_running);
}

// The shell a session's own terminal runs, beside its agent's.
Result<std::string> get_login_shell(AppState&) { return platform::login_shell().string(); }

}  // namespace

void register_terminal_commands(commands::CommandTable& table) {
  table.add(commands::command("get_login_shell", &get_login_shell));
  table.add(commands::command("get_recording_data", &get_recording_data, arg<std::string>("session_id")));
  table.add(commands::command("get_recording_info", &get_recording_info, arg<std::string>("session_id")));
  // Export and import read and write files the desktop user chose; a browser
  // of the web remote may not name files on this machine.
  table.add(commands::desktop_command("export_recording", &export_recording, arg<std::string>("session_id"),
                                      arg<std::string>("dest_path")));
  table.add(commands::desktop_command("import_recording", &import_recording, arg<std::string>("file_path")));
  table.add(commands::command("write_recording_keyframe", &write_recording_keyframe, arg<std::string>("session_id"),
                              arg<std::string>("data")));
  table.add(commands::command("pty_get_history", &pty_get_history, arg<std::string>("session_id")));
  table.add(commands::command("pty_append_history", &pty_append_history, arg<std::string>("session_id"),
                              arg<std::vector<terminal::TerminalLine>>("lines")));
  table.add(commands::command("pty_paste_image", &pty_paste_image, arg<commands::SentBytes>("data"),
                              arg<std::string>("mime_type"), commands::optional_arg<std::string>("session_id")));
}

}  // namespace quaverlin::terminal_commands
