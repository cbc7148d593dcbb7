#pragma once
// Supervision of the commands a session's environment runs (dev servers,
// watchers): each command leads its own process group, which dies with the
// application; its standard output and standard error are captured line by
// line into a capped, rotated log file, into the session's buffer of recent
// lines and into live line events. Reading never waits for the consumer of
// the events: a consumer that lags loses events (they stay in the file and
// the buffer) instead of stalling the command on a full pipe.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "environments/log_line.hpp"
#include "environments/rotating_log.hpp"
#include "error/app_error.hpp"
#include "platform/process_spec.hpp"

namespace quaverlin::environments {

struct ManagedCommand {
  std::string session_id;
  std::string command_name;
  // What to run (never through a shell unless the command is one); it always
  // leads a process group of its own.
  platform::ProcessSpec spec;
  // The folder of the command's log file ("<slug>.log").
  std::filesystem::path log_dir;
  // The folder `log_dir` lies in whose inside others write too (a session's
  // worktree, which its repository and agents fill): from it on, at the
  // start, each folder down to `log_dir` is made where missing and opened
  // without following a link, and a link on the way fails the start. Empty:
  // `log_dir` is the caller's own, made where missing and taken as it is.
  std::filesystem::path log_root;
};

struct ProcessManagerOptions {
  std::size_t max_log_lines = 1000;
  std::uint64_t log_file_cap = default_log_file_cap;
  // Longer lines are cut into pieces of this size.
  std::size_t max_line_bytes = 64 * 1024;
  // Line events waiting for the consumer; beyond this they are dropped.
  std::size_t event_queue_limit = 10000;
  // A line for the "session:log" event, called on the manager's forwarder thread.
  std::function<void(const std::string& session_id, const LogLine& line)> on_line;
  // Every process of the session has ended by itself.
  std::function<void(const std::string& session_id)> on_session_exited;
};

class ProcessManager {
  struct Process;
  struct Shared;
  struct Reading;

 public:
  explicit ProcessManager(ProcessManagerOptions options = {});
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;
  // Stops every command.
  ~ProcessManager();

  // Starts the command; a command of the same name already running in the
  // session, or a start once stop_all has begun, is an invalid operation. The log file is created or truncated
  // (never through a link, nor below the log root through a linked folder);
  // the session gets its buffer of recent lines if it had none.
  Result<void> start(ManagedCommand command);
  // SIGTERM to the command's group, then SIGKILL after `grace`; returns once
  // the command has ended and its output has been read.
  void stop(const std::string& session_id, const std::string& command_name,
            std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // The named commands of the session (those not running are passed over):
  // all get SIGTERM at once, then SIGKILL whatever is left after one `grace`.
  void stop_commands(const std::string& session_id, const std::vector<std::string>& command_names,
                     std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

  // Commands told to stop: they got SIGTERM and are no longer listed as
  // running, and their end is waited for (SIGKILL once the grace has run
  // out) by wait(), or at the latest when this goes. A caller does its own
  // work in between, while they end.
  class Stopping {
   public:
    Stopping(Stopping&&) noexcept = default;
    Stopping& operator=(Stopping&&) = delete;
    // Waits as wait() does, then wakes the reader threads whose reading the
    // stop ended, and closes the commands' log files, pipes and process
    // handles, or has each command's reader thread close them as it leaves
    // when it is not done with them yet: never waits for a reader.
    ~Stopping();
    // Returns once every command has ended and its output has been read:
    // the stop reads what is left itself, in place of the reader thread.
    // The commands' records are closed when this goes (or by their readers
    // after it), so that a caller can answer before it pays for closing them.
    void wait();

   private:
    friend class ProcessManager;
    Stopping(std::shared_ptr<Shared> shared, std::vector<std::shared_ptr<Process>> processes,
             std::chrono::steady_clock::time_point deadline)
        : shared_(std::move(shared)), processes_(std::move(processes)), deadline_(deadline) {}
    std::shared_ptr<Shared> shared_;
    std::vector<std::shared_ptr<Process>> processes_;
    std::chrono::steady_clock::time_point deadline_;
  };
  // The first half of stop_commands: SIGTERM to the named commands at once.
  [[nodiscard]] Stopping begin_stop(const std::string& session_id, const std::vector<std::string>& command_names,
                                    std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  void stop_session(const std::string& session_id, std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Stops every command; no command is started afterwards (a start that
  // lists its command after this took the list ends it again).
  void stop_all(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

  [[nodiscard]] bool is_running(const std::string& session_id, const std::string& command_name) const;
  [[nodiscard]] std::vector<std::string> running_commands(const std::string& session_id) const;
  // The process group of a running command (0 when none).
  [[nodiscard]] pid_t process_group(const std::string& session_id, const std::string& command_name) const;

  // The sessions that use a running command, its own or others (one
  // instance of a command can serve several sessions). They belong to the
  // running instance: they go with it, and the name started again has none.
  // False when the command does not run.
  bool add_user(const std::string& session_id, const std::string& command_name, const std::string& user);
  [[nodiscard]] std::vector<std::string> command_users(const std::string& session_id,
                                                       const std::string& command_name) const;
  // The running commands `user` uses, as (session, command name).
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> used_by(const std::string& user) const;
  // `user` uses none of the running commands any more; answers those it used.
  std::vector<std::pair<std::string, std::string>> remove_user(const std::string& user);

  void append_log(const std::string& session_id, LogLine line);
  void clear_logs(const std::string& session_id);
  // The session's buffer of recent lines goes, for a session that has
  // ended (its commands stopped first): nothing else ever frees it.
  void forget_session(const std::string& session_id);
  [[nodiscard]] std::vector<LogLine> get_logs(const std::string& session_id) const;
  // Line events dropped because the consumer lagged.
  [[nodiscard]] std::uint64_t dropped_events() const;

 private:
  static void run_process(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Process>& process);
  // Who reads: the command's reader thread, or a stop waiting for the
  // command's end, which takes the reading over from it.
  enum class Reader { thread, stop };
  // One round of reading the command's output under `lock` (the reading's),
  // waiting for it without the lock, while the leader runs until `until` at
  // the latest; false once the reading is over, and for the reader thread
  // once a stop has taken it over.
  static bool read_round(Shared& shared, Process& process, std::unique_lock<std::mutex>& lock, Reader who,
                         std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  // The end after the reading, by the reader thread or by the stop that
  // took the reading over: the last lines, the leader's reap, and the end
  // told to a stop waiting for it (the reader thread then logs it and tells
  // of the session's end). Ended by a stop, the reader thread waiting for it
  // is woken only as the Stopping goes, once the stop's caller has answered.
  static void end_reading(const std::shared_ptr<Shared>& shared, Process& process, std::unique_lock<std::mutex>& lock,
                          Reader who);
  std::shared_ptr<Shared> shared_;
};

}  // namespace quaverlin::environments
