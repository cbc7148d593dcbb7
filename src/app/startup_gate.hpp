#pragma once
// The start-up gate: the one object that orders start-up's two hand-offs.
// Start-up waits for `migration_done` before it reads any session; the
// front end waits for `app_ready`, which only the end of a successful
// start-up sets. Both flags only ever go from false to true.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::app {

// What `begin_migration_run` found.
enum class MigrationRunClaim {
  claimed,          // the caller owns the run now (migration_running set)
  already_done,     // nothing to run
  already_running,  // another caller owns it
};

// How the run another caller owned ended for `wait_for_migration_run`.
enum class MigrationRunEnd {
  done,     // migration_done is set
  failed,   // the run gave the migration back
  stopped,  // the wait was stopped first
};

class StartupGate {
 public:
  StartupGate() = default;
  StartupGate(const StartupGate&) = delete;
  StartupGate& operator=(const StartupGate&) = delete;

  // Returns once `migration_done` is set; false when `stop` fired first.
  bool wait_for_startup_migration(std::stop_token stop = {});
  // Sets `migration_done`, clears `migration_running` and wakes every waiter.
  void mark_startup_migration_done();

  // Tests and sets `migration_running` in one locked step.
  MigrationRunClaim begin_migration_run();
  // A run that failed gives the migration back (migration_done stays false).
  void end_failed_migration_run();
  // For a caller that found the run owned by another: returns once that run
  // has ended, done or failed (or `stop` fired first).
  MigrationRunEnd wait_for_migration_run(std::stop_token stop = {});
  // How many callers wait for a run to end at this moment.
  [[nodiscard]] std::size_t run_waiters() const;

  // The last step of a successful start-up.
  void mark_app_ready();
  // Whether `app_ready` was set within `timeout` from now (false at once
  // when `stop` fires).
  bool wait_for_app_ready(std::chrono::milliseconds timeout, std::stop_token stop = {});

  [[nodiscard]] bool migration_done() const;
  [[nodiscard]] bool migration_running() const;
  [[nodiscard]] bool app_ready() const;
  // How many callers wait for `app_ready` at this moment.
  [[nodiscard]] std::size_t ready_waiters() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool migration_done_ = false;
  bool migration_running_ = false;
  bool app_ready_ = false;
  std::size_t ready_waiters_ = 0;
  std::size_t run_waiters_ = 0;
};

// How long `wait_for_startup_ready` waits for the ready flag.
inline constexpr std::chrono::seconds kStartupReadyTimeout{45};
inline constexpr std::string_view kStartupDidNotFinish = "Quaverlin startup did not finish in time";

// The commands a front end uses while start-up is not ready: those that
// settle the start-up migration, the wait for readiness itself and the web
// remote's status. Every other command reads what start-up sets up (the
// sessions, their worktrees, the migrated database).
[[nodiscard]] bool answers_before_ready(std::string_view command);

// Whether `command` would wait for start-up if it came now: it is not one
// of those answered before ready, and start-up is not ready yet.
[[nodiscard]] bool held_until_ready(const StartupGate& gate, std::string_view command);

// The hold every front end puts on a command that comes before start-up is
// ready (the window's calls and the web remote's alike): returns at once for
// a command answered before ready, or when start-up is ready; otherwise
// waits for the ready mark and fails as `wait_for_startup_ready` does when
// it has not come within `timeout` (or `stop` fired first). It blocks, so a
// route calls it off any thread that must stay responsive.
Result<void> hold_until_ready(StartupGate& gate, std::string_view command,
                              std::chrono::milliseconds timeout = kStartupReadyTimeout, std::stop_token stop = {});

// The command body: returns once start-up is ready, or fails after `timeout`
// with the internal error "Quaverlin startup did not finish in time". It
// changes nothing, so it may be called again.
Result<void> wait_for_startup_ready(StartupGate& gate, std::chrono::milliseconds timeout = kStartupReadyTimeout);

}  // namespace quaverlin::app
