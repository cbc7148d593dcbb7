/*
 * Blocks callers on flags that share one mutex and one condition variable, so a woken waiter
 * rechecks its own condition before it goes on. A migration run is claimed with
 * begin_migration_run and closed by mark_startup_migration_done or end_failed_migration_run; until
 * one of them is called, callers waiting for the run stay blocked unless their stop token fires.
 * The free functions use the ready flag alone and turn a wait that ended without it into an error.
 */
#include "app/startup_gate.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace quaverlin::app {

bool StartupGate::wait_for_startup_migration(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  return changed_.wait(lock, stop, [&] { return migration_done_; });
}

void StartupGate::mark_startup_migration_done() {
  {
    std::lock_guard lock(mutex_);
    migration_done_ = true;
    migration_running_ = false;
  }
  // Waiters with different conditions share changed_, so notify_one could wake one whose condition
  // is still false and leave the right one asleep.
  changed_.notify_all();
}

MigrationRunClaim StartupGate::begin_migration_run() {
  std::lock_guard lock(mutex_);
  if (migration_done_) return MigrationRunClaim::already_done;
  if (migration_running_) return MigrationRunClaim::already_running;
  migration_running_ = true;
  return MigrationRunClaim::claimed;
}

void StartupGate::end_failed_migration_run() {
  {
    std::lock_guard lock(mutex_);
    migration_running_ = false;
  }
  changed_.notify_all();
}

MigrationRunEnd StartupGate::wait_for_migration_run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Counted under the lock, which the wait gives up only while it blocks: a reader that sees 1
  // knows the caller has reached the wait.
  ++run_waiters_;
  // A failed run leaves migration_done false: its end is the running flag cleared.
  const bool ended = changed_.wait(lock, stop, [&] { return migration_done_ || !migration_running_; });
  --run_waiters_;
  // ended is true for a done run and a failed one alike, so the done flag is read first.
  if (migration_done_) return MigrationRunEnd::done;
  return ended ? MigrationRunEnd::failed : MigrationRunEnd::stopped;
}

std::size_t StartupGate::run_waiters() const {
  std::lock_guard lock(mutex_);
  return run_waiters_;
}

void StartupGate::mark_app_ready() {
  {
    std::lock_guard lock(mutex_);
    app_ready_ = true;
  }
  changed_.notify_all();
}

bool StartupGate::wait_for_app_ready(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  ++ready_waiters_;
  const bool ready = changed_.wait_for(lock, stop, timeout, [&] { return app_ready_; });
  --ready_waiters_;
  return ready;
}

std::size_t StartupGate::ready_waiters() const {
  std::lock_guard lock(mutex_);
  return ready_waiters_;
}

bool StartupGate::migration_done() const {
  std::lock_guard lock(mutex_);
  return migration_done_;
}

bool StartupGate::migration_running() const {
  std::lock_guard lock(mutex_);
  return migration_running_;
}

bool StartupGate::app_ready() const {
  std::lock_guard lock(mutex_);
  return app_ready_;
}

bool answers_before_ready(std::string_view command) {
  // Names match exactly. The size must equal the number of names: a tenth slot left unfilled would
  // be an empty name and match an empty command.
  static constexpr std::array<std::string_view, 9> names{
      "preflight_startup_migration",       "run_startup_migration",
      "list_startup_migration_failures",   "continue_startup_migration_after_failures",
      "count_skipped_startup_migration_sessions", "clear_skipped_startup_migration_sessions",
      "wait_for_startup_ready",            "get_web_remote_status",
      "get_mcp_server_status",
  };
  return std::ranges::find(names, command) != names.end();
}

namespace {

Result<void> wait_until_ready(StartupGate& gate, std::chrono::milliseconds timeout, std::stop_token stop) {
  // A timeout and a fired stop token both come back as false, so both give this error.
  if (!gate.wait_for_app_ready(timeout, std::move(stop))) return fail(AppError::internal(std::string(kStartupDidNotFinish)));
  return {};
}

}  // namespace

bool held_until_ready(const StartupGate& gate, std::string_view command) {
  return !answers_before_ready(command) && !gate.app_ready();
}

Result<void> hold_until_ready(StartupGate& gate, std::string_view command, std::chrono::milliseconds timeout,
                              std::stop_token stop) {
  // The ready mark may come between this check and the wait; the wait then returns at once, since
  // it tests the flag before it blocks.
  if (!held_until_ready(gate, command)) return {};
  return wait_until_ready(gate, timeout, std::move(stop));
}

Result<void> wait_for_startup_ready(StartupGate& gate, std::chrono::milliseconds timeout) {
  return wait_until_ready(gate, timeout, {});
}

}  // namespace quaverlin::app
