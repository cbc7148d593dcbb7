/*
 * Decides whether start-up may go on: it counts the legacy sessions, runs the migration tool when
 * some remain, and records success in a database flag and in the start-up gate. A run first claims
 * the gate; the claiming call does the work, while other callers wait at the gate and pick up its
 * result from SettledRuns. The flag is stored before the gate is marked done, so an error on the
 * way leaves the gate unmarked by that call. The commands for failed and skipped sessions work on
 * the state file instead, and accepting failures also sets the flag and marks the gate.
 */
#include "startup_migration/startup_migration_commands.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "db/app_settings.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "startup_migration/legacy_sessions.hpp"
#include "startup_migration/migration_tool.hpp"

namespace quaverlin::startup_migration {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::commands::startup_migration"); }

// Writes the done flag when it is not set yet, then releases the gate.
Result<void> settle_as_done(app::AppState& state, const db::DbHandle& db) {
  auto done = db::read_app_flag(*db.pool, db::kStartupMigrationDoneKey);
  if (!done) return fail(done.error());
  if (!*done) {
    if (auto written = db::upsert_app_setting(db, db::kStartupMigrationDoneKey, "1"); !written) {
      return fail(written.error());
    }
  }
  // Reached only with the flag stored; a failed read or write returns earlier and leaves the gate
  // as it was.
  state.startup_gate().mark_startup_migration_done();
  return {};
}

// The gate's owner of a run gives it back on every failure.
struct RunClaim {
  app::StartupGate& gate;
  // Set by settle_run once the flag and the gate are settled. Until then any return from the
  // owning call makes the destructor report a failed run.
  bool settled = false;
  ~RunClaim() {
    if (!settled) gate.end_failed_migration_run();
  }
};

// The result of the run that settled each gate's migration, for the
// callers that waited for that run instead of starting one: they answer as
// it did. A new run forgets the result of the one before.
class SettledRuns {
 public:
  void forget(const app::StartupGate& gate) {
    std::lock_guard lock(mutex_);
    results_.erase(&gate);
  }
  void keep(const app::StartupGate& gate, const StartupMigrationResult& result) {
    std::lock_guard lock(mutex_);
    results_.insert_or_assign(&gate, result);
  }
  // Returns a copy made under the lock, so the caller keeps no reference into a map that another
  // thread may change.
  std::optional<StartupMigrationResult> of(const app::StartupGate& gate) const {
    std::lock_guard lock(mutex_);
    const auto it = results_.find(&gate);
    if (it == results_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  // Keyed by the gate's address, which serves as identity only; the gate is not read through it.
  std::map<const app::StartupGate*, StartupMigrationResult> results_;
};

SettledRuns& settled_runs() {
  // A local static is initialised once even when several threads arrive together, so all callers
  // share one set of results.
  static SettledRuns runs;
  return runs;
}

// The run's result kept for its waiters, then the done flag and the gate.
Result<StartupMigrationResult> settle_run(app::AppState& state, const db::DbHandle& db, RunClaim& claim,
                                          const StartupMigrationResult& result) {
  // Kept before the gate is marked, because a waiter may wake at once and look the result up. In
  // the other order it could find none and answer with a count of 0 although the tool ran.
  settled_runs().keep(state.startup_gate(), result);
  if (auto settled = settle_as_done(state, db); !settled) return fail(settled.error());
  claim.settled = true;
  return result;
}

Result<void> refuse_while_running(app::AppState& state) {
  // Covers runs claimed through this gate. The state file functions make their own check for a run
  // that holds the migration lock.
  if (state.startup_gate().migration_running()) {
    return fail(AppError::internal("The start-up migration is running; try again once it has finished"));
  }
  return {};
}

}  // namespace

Result<StartupMigrationPreflight> preflight_startup_migration(app::AppState& state) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto count = count_legacy_sessions(*db->pool, paths::quaverlin_home_dir());
  if (!count) return fail(count.error());
  // With 3 sessions left the answer is needs_auth and 3, and neither the flag nor the gate is
  // touched. A preflight claims no run, so it starts nothing by itself.
  if (*count > 0) return StartupMigrationPreflight{StartupMigrationStatus::needs_auth, *count};
  if (auto settled = settle_as_done(state, *db); !settled) return fail(settled.error());
  return StartupMigrationPreflight{StartupMigrationStatus::complete, 0};
}

Result<StartupMigrationResult> run_startup_migration(app::AppState& state, std::stop_token stop) {
  const StartupMigrationResult nothing_run{StartupMigrationStatus::complete, 0, false};
  // The claim comes before the count, so that two callers cannot both find sessions and start the
  // tool.
  switch (state.startup_gate().begin_migration_run()) {
    case app::MigrationRunClaim::already_done:
      return nothing_run;
    case app::MigrationRunClaim::already_running:
      // The stop token ends this call's wait only; the run in progress follows the token its own
      // caller passed.
      switch (state.startup_gate().wait_for_migration_run(stop)) {
        case app::MigrationRunEnd::done:
          // The run waited for settled the migration: its result is this
          // call's too (none kept when something else settled it meanwhile).
          return settled_runs().of(state.startup_gate()).value_or(nothing_run);
        case app::MigrationRunEnd::failed:
          return fail(AppError::internal("The start-up migration failed; see the failures"));
        case app::MigrationRunEnd::stopped:
          return fail(AppError::internal("Start-up migration wait was stopped"));
      }
      // Keeps a value outside the three cases from falling through to `claimed`, where this call
      // would act as the owner without holding the claim.
      return fail(AppError::internal("Start-up migration wait was stopped"));
    case app::MigrationRunClaim::claimed:
      break;
  }
  // From here on each early return gives the run back through the destructor, which lets the
  // waiters learn of the failure.
  RunClaim claim{state.startup_gate()};
  // Done under the claim, so a caller that merely waits cannot erase a result others still need.
  settled_runs().forget(state.startup_gate());

  auto db = state.db().get();
  if (!db) return fail(db.error());
  // Counted afresh, since a caller need not have made a preflight and the number may have changed
  // since one.
  auto count = count_legacy_sessions(*db->pool, paths::quaverlin_home_dir());
  if (!count) return fail(count.error());
  if (*count == 0) return settle_run(state, *db, claim, nothing_run);
  const auto data_dir = state.data_dir();
  if (data_dir.empty()) return fail(AppError::internal("Data directory not initialized"));
  auto tool = locate_migration_tool();
  if (!tool) return fail(AppError::internal("Bundled migration utility was not found"));

  log()->info("Starting the migration utility {} for {} legacy sessions", tool->string(), *count);
  // The callback runs on this thread, inside the tool's reading loop, so capturing `state` by
  // reference is sound and events go out in the order they were read.
  auto run = run_migration_tool(*tool, data_dir, [&state](const StartupMigrationEvent& event) {
    state.events().emit_json(events::names::startup_migration_event, write_startup_migration_event(event));
  }, stop);
  if (!run) return fail(run.error());
  // An exit code of 0 is not enough: a tally of {"failed": 1} still fails the call, and the done
  // flag stays unwritten.
  if (auto failure = migration_run_failure(*run)) return fail(AppError::internal(*failure));

  // The handle is fetched again after the tool has ended. If that fails, the run counts as failed
  // even though the tool succeeded.
  db = state.db().get();
  if (!db) return fail(db.error());
  return settle_run(state, *db, claim, StartupMigrationResult{StartupMigrationStatus::complete, *count, true});
}

Result<std::vector<StartupMigrationFailure>> list_startup_migration_failures() {
  return list_failed_migration_entries(paths::quaverlin_home_dir());
}

Result<StartupMigrationSkipResult> continue_startup_migration_after_failures(app::AppState& state) {
  // The tool writes the same file while it runs.
  if (auto refused = refuse_while_running(state); !refused) return fail(refused.error());
  auto count = accept_failed_migration_entries(paths::quaverlin_home_dir());
  if (!count) return fail(count.error());
  // Zero is an error here, so that a call with nothing to accept cannot open the gate.
  if (*count == 0) return fail(AppError::internal("No failed sessions were available to skip"));
  auto db = state.db().get();
  if (!db) return fail(db.error());
  // The order is state file, flag, gate; an error at one step returns before the next.
  if (auto written = db::upsert_app_setting(*db, db::kStartupMigrationDoneKey, "1"); !written) {
    return fail(written.error());
  }
  state.startup_gate().mark_startup_migration_done();
  return StartupMigrationSkipResult{*count};
}

Result<std::uint64_t> count_skipped_startup_migration_sessions() {
  return count_accepted_migration_entries(paths::quaverlin_home_dir());
}

Result<StartupMigrationClearSkippedResult> clear_skipped_startup_migration_sessions(app::AppState& state) {
  if (auto refused = refuse_while_running(state); !refused) return fail(refused.error());
  auto count = reset_accepted_migration_entries(paths::quaverlin_home_dir());
  if (!count) return fail(count.error());
  // Zero is a valid answer here, unlike for the acceptance above. This call changes neither the
  // done flag nor the gate.
  return StartupMigrationClearSkippedResult{*count};
}

void settle_startup_migration_without_front_end(app::AppState& state, std::stop_token stop) {
  auto preflight = preflight_startup_migration(state);
  if (!preflight) {
    log()->error("Start-up migration check failed: {}", preflight.error().display());
    return;
  }
  // The preflight has already stored the flag and released the gate in this case.
  if (preflight->status == StartupMigrationStatus::complete) return;
  log()->warn("{} legacy sessions to migrate; running the migration utility", preflight->legacy_session_count);
  auto run = run_startup_migration(state, stop);
  // A failure after a stop request is taken as the effect of shutdown and is not logged as an
  // error.
  if (!run && stop.stop_requested()) return;  // ended by shutdown
  if (!run) {
    log()->error("Start-up migration failed: {}. Start-up waits until the failed sessions are accepted "
                 "(continue_startup_migration_after_failures) or a later run succeeds; the state is in {}",
                 run.error().display(), migration_state_path(paths::quaverlin_home_dir()).string());
  }
}

}  // namespace quaverlin::startup_migration
