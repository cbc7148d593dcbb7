#pragma once
// The terminal manager: every terminal of the application (a session's agent,
// extra shells, guest agents) keyed by its terminal id. Each terminal has an
// output reader thread (output to the front end, the live scrollback, the
// recording and the agent state detector), a watch thread (exit every 250 ms,
// agent state every 500 ms) and, when recorded, a recording writer. The end of
// a terminal is announced exactly once ("pty:exit:<id>", with how its
// process ended), after the last output of its program; an ended terminal
// stays registered until it is killed, takes no input or size, and its
// output is then handed to the session's stored scrollback.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "events/terminal_output.hpp"
#include "terminal/agent_state.hpp"
#include "terminal/input_modes.hpp"
#include "terminal/pty_child.hpp"

namespace quaverlin::events {
class EventEmitter;
}

namespace quaverlin::terminal {

struct TurnCounters {
  std::optional<std::uint64_t> agent_turn_seq;
  std::optional<std::uint64_t> command_seq;
  std::uint64_t pending_turns = 0;
};

// A terminal that ended, as the terminal_ended hook is told of it.
struct EndedTerminal {
  std::string_view id;
  // The environment its program was started with: what a start gave this run
  // alone (its MCP token) tells it apart from a later run under the same id.
  const std::map<std::string, std::string>& environment;
  // A hook that needs no more than the id takes it as the id.
  operator std::string_view() const { return id; }
};

// What the manager needs of the layers above it; each may be left empty.
struct PtyManagerHooks {
  // The stored counters of a session, for a terminal started while none of
  // the session's terminals runs.
  std::function<TurnCounters(std::string_view session_id)> read_turn_counters;
  // An agent turn ended (counters after the turn); started in the background.
  std::function<void(std::string_view terminal_id, const TurnCounters&)> record_agent_turn;
  // A command was submitted (counters after it); the write waits for it.
  std::function<void(std::string_view terminal_id, const TurnCounters&)> persist_continuity_snapshot;
  // The Codex agent of a terminal ended by itself.
  std::function<void()> repair_codex_config;
  // A terminal ended (its child exited or it was killed); called once per
  // terminal, beside the "pty:exit:<id>" announcement.
  std::function<void(const EndedTerminal& ended)> terminal_ended;
  // A terminal was killed (alone, with its session or at exit): its output
  // (the newest 2 MiB), which nothing else keeps once the terminal is
  // forgotten.
  std::function<void(std::string_view terminal_id, std::string output)> keep_scrollback;
};

// What a view replays of a terminal's output (see live_output_replay).
struct LiveReplay {
  events::TerminalSnapshot output;  // as live_output_snapshot gives it
  InputModes modes;                 // as the program has set them by then
  bool ended = false;               // its program has ended
};

// The bytes a view shows for `live` after output that left the modes
// `before`: what sets the program's modes as they stand (the sequences that
// set them may lie before the kept part, and earlier output may have set
// others), its output, then, once its program has ended, what clears its
// modes, so that they do not hold for the next run.
[[nodiscard]] std::string replayed_bytes(const InputModes& before, const LiveReplay& live);

struct PtySpawnRequest {
  // None: the terminal is not recorded. Only a session's own terminal (whose
  // id is the session id) is recorded at all.
  std::optional<std::filesystem::path> data_dir;
  std::string session_id;                         // the terminal id
  std::string command;                            // as requested, for the log
  PtyCommand command_line;                        // program, arguments, cwd and whole environment
  std::string agent_type;
  std::optional<std::string> worktree_path;
  PtySize size;
};

class PtyManager {
 public:
  PtyManager();
  PtyManager(const PtyManager&) = delete;
  PtyManager& operator=(const PtyManager&) = delete;
  // Kills every terminal.
  ~PtyManager();

  // Events are emitted once the application has set its emitter; the emitter
  // must outlive the manager's terminals (see shutdown_all).
  void set_app(events::EventEmitter* app);
  void set_hooks(PtyManagerHooks hooks);

  // Starts and registers a terminal. Refusals (invalid_operation): a working
  // folder that is missing or no folder, an id already registered or being
  // spawned, a manager whose shutdown_all has begun. Failures of the
  // terminal itself are internal errors.
  Result<void> spawn(const PtySpawnRequest& request);

  [[nodiscard]] bool contains(std::string_view terminal_id) const;
  // Whether the terminal runs or is being started: its program may already
  // run, and call a tool, before its start has finished.
  [[nodiscard]] bool running_or_starting(std::string_view terminal_id) const;
  [[nodiscard]] std::size_t size() const;

  // Input for a terminal that is gone is dropped without an error; one whose
  // program has ended refuses input and sizes (invalid_operation).
  Result<void> write(std::string_view terminal_id, std::string_view bytes, bool submitted);
  Result<void> resize(std::string_view terminal_id, std::uint16_t cols, std::uint16_t rows);
  void note_user_typing(std::string_view terminal_id);
  // Stops the child (hang-up, a grace of 2.5 seconds, kill), the tasks and
  // the recording writer (waiting up to 5 seconds for it), hands the
  // terminal's output to the keep_scrollback hook and forgets the terminal.
  // Unknown ids succeed.
  Result<void> kill(std::string_view terminal_id);
  // Kills every terminal of the session (its agent, its shells, its guest
  // agents), all hung up at once and sharing one grace, each handing its
  // output over as kill does; returns how many there were.
  std::size_t kill_session_terminals(std::string_view session_id);
  // Kills every terminal as kill_session_terminals does, with a grace of
  // 500 ms; used at exit, while what the hooks store into is still open.
  // Terminals still being started are waited for and killed with the
  // others; no terminal is started afterwards.
  void shutdown_all();

  [[nodiscard]] std::optional<AgentState> get_agent_status(std::string_view terminal_id) const;
  // Whether the terminal's child has ended (it stays registered until killed).
  [[nodiscard]] bool has_exited(std::string_view terminal_id) const;
  // One line per busy agent for the exit confirmation: the id's first eight
  // characters and " (working)" or " (waiting for input)". An agent whose
  // program has ended is not busy.
  [[nodiscard]] std::vector<std::string> active_agent_lines() const;
  void set_branch(std::string_view terminal_id, std::optional<std::string> branch);
  // The newest 2 MiB of output, from the start of a line; empty for an
  // unknown id.
  [[nodiscard]] std::string get_live_scrollback(std::string_view terminal_id) const;
  // The same with the run and the offset it ends at, which the terminal's
  // stream carries on (see events/terminal_output.hpp); none for an unknown id.
  [[nodiscard]] std::optional<events::TerminalSnapshot> live_output_snapshot(std::string_view terminal_id) const;
  // The same with the input modes for a view to replay it (replayed_bytes);
  // none for an unknown id.
  [[nodiscard]] std::optional<LiveReplay> live_output_replay(std::string_view terminal_id) const;
  // The output of the terminal's run `run` from offset `from` on, when its
  // stream still holds all of it; none otherwise (another run, too old).
  [[nodiscard]] std::optional<events::TerminalSnapshot> live_output_since(std::string_view terminal_id,
                                                                          std::uint64_t run, std::uint64_t from) const;
  [[nodiscard]] std::optional<pid_t> child_pid(std::string_view terminal_id) const;
  // How the terminal's process ended, once its end was announced; none for
  // an unknown id, a terminal still running, or a process that let go of the
  // terminal and lives on.
  [[nodiscard]] std::optional<platform::ExitStatus> exit_status(std::string_view terminal_id) const;
  [[nodiscard]] std::optional<TurnCounters> turn_counters(std::string_view terminal_id) const;
  // How often the terminal's output reader thread has woken so far; none for
  // an unknown id. An idle terminal's reader sleeps, whoever reads first.
  [[nodiscard]] std::optional<std::uint64_t> reader_wakes(std::string_view terminal_id) const;

  // Hands a screen snapshot to the recording; false when the terminal is not
  // recorded or unknown.
  bool send_recording_keyframe(std::string_view terminal_id, std::string bytes);
  // Takes the tape through its writer (rotating it), waiting `timeout` plus a
  // time in proportion to what is queued ahead of the capture; none when the
  // terminal is unknown, not recorded or its writer has ended.
  std::optional<Result<std::filesystem::path>> capture_recording(std::string_view terminal_id,
                                                                 std::chrono::milliseconds timeout);
  bool restore_recording_after_failed_capture(std::string_view terminal_id, std::filesystem::path captured);
  // Has the terminal's recording written out to its tape everything recorded
  // so far; false when the terminal is unknown, not recorded, or its writer
  // did not answer in time.
  bool flush_recording(std::string_view terminal_id, std::chrono::milliseconds timeout);

  struct Terminal;

 private:
  std::shared_ptr<Terminal> find(std::string_view terminal_id) const;
  events::EventEmitter* app() const;

  mutable std::mutex sessions_mutex_;
  std::map<std::string, std::shared_ptr<Terminal>, std::less<>> sessions_;
  std::set<std::string, std::less<>> spawning_;
  // Set as shutdown_all begins, under sessions_mutex_: a spawn that
  // reserves its id later is refused.
  std::atomic<bool> closed_{false};
  // Signalled when a start ends: a stop waits for a terminal being started,
  // whose program may already run (and ask for that very stop).
  std::condition_variable spawn_ended_;
  mutable std::shared_mutex app_mutex_;
  events::EventEmitter* app_ = nullptr;
  std::shared_ptr<const PtyManagerHooks> hooks_;
};

// The agent state the front end is told: "exited" once the child ended (the
// detector keeps its last state, and a dead agent must not show as working),
// otherwise the detector's; none for an unknown terminal.
[[nodiscard]] std::optional<std::string> reported_agent_state(const PtyManager& manager, std::string_view terminal_id);

}  // namespace quaverlin::terminal
