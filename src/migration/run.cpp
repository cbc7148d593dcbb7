/*
 * Carries a migration command from its arguments to an exit status. It parses, checks that the
 * database file exists, opens the pool, takes the run lock when the run may write, loads the
 * state, does the work and saves the state. Scan, migrate and undo work on the one state object
 * loaded here, so the load must follow the lock and the save must come before its release. The app
 * startup mode runs scan and migrate in a row and reports them as JSON lines.
 */
#include "migration/run.hpp"

#include <system_error>

#include "db/pool.hpp"
#include "json/write.hpp"
#include "migration/args.hpp"
#include "migration/migrate_driver.hpp"
#include "migration/probe_keys.hpp"
#include "migration/session_refs.hpp"
#include "migration_state/state_file_lock.hpp"
#include "migration/scan.hpp"
#include "migration/scratch.hpp"
#include "migration/state.hpp"
#include "migration/tool_runtime.hpp"
#include "migration/undo.hpp"
#include "paths/paths.hpp"

namespace quaverlin::migration {
namespace {

// Quoting as a JSON string escapes line breaks and quotes, so the message stays on one line.
std::string debug_form(const AppError& error) {
  std::string quoted;
  json::write_quoted(quoted, error.text());
  return quoted;
}

int fail_run(Console console, const AppError& error) {
  console.err << "Error: " << debug_form(error) << "\n";
  console.err.flush();
  return 1;
}

// A variable set to nothing gives an empty string, which is not the same as one that is unset.
std::optional<std::string> env_text(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

}  // namespace

int migrate_tool_main(const std::vector<std::string>& args, Console console, DeltaReader read_delta) {
  // The lambda moves `read_delta` away, so it is good for one call only.
  return run_on_runtime(make_tool_runtime, [&](runtime::Runtime& runtime) {
    return migrate_async_main(args, console, std::move(read_delta), runtime.io());
  }, console.err);
}

// Returns 0 on success, 1 on a failure, or the status the argument parser chose. `console` and
// `io` are borrowed by the environment built below and must outlive the call.
int migrate_async_main(const std::vector<std::string>& raw_args, Console console, DeltaReader read_delta,
                       boost::asio::io_context& io) {
  auto parsed = parse_migrate_args(raw_args, env_text("QUAVERLIN_CONVEX_URL"));
  // The parser can end the run by itself, handing over the text for both streams and the exit
  // status.
  if (auto* exit = std::get_if<ArgsExit>(&parsed)) {
    console.out << exit->out;
    console.err << exit->err;
    console.out.flush();
    console.err.flush();
    return exit->status;
  }
  const MigrateArgs& args = std::get<MigrateArgs>(parsed);
  auto data_dir = paths::resolve_data_dir();
  if (!data_dir) return fail_run(console, data_dir.error());
  const auto db_path = *data_dir / "quaverlin.db";
  std::error_code ec;
  const auto db_status = std::filesystem::status(db_path, ec);
  // A missing file and one whose status cannot be read end alike, before the pool is opened.
  if (ec || !std::filesystem::exists(db_status)) {
    console.err << "error: no DB at " << db_path.string() << "\n";
    console.err.flush();
    return 1;
  }
  const MigrationEnv env{*data_dir, std::move(read_delta), &console.err, &io};
  const auto home = paths::quaverlin_home_dir();
  const auto state_path = args.state ? *args.state : home / ".migration-state.json";
  // In app startup mode the output carries JSON lines, so this plain text heading is left out.
  if (!args.app_startup_json) {
    console.out << "data dir:    " << data_dir->string() << "\n";
    console.out << "database:    " << db_path.string() << "\n";
    console.out << "home:        " << home.string() << "\n";
    console.out << "state file:  " << state_path.string() << "\n";
    console.out << "subcommand:  " << args.subcommand << "\n";
    console.out << "mode:        " << (args.dry_run ? "DRY RUN" : "LIVE") << "\n";
    if (args.project) console.out << "project:     " << *args.project << "\n";
    if (args.session) console.out << "session:     " << *args.session << "\n";
    console.out << "\n";
    console.out.flush();
  }
  db::PoolOptions options;
  options.max_connections = 2;
  options.min_connections = 0;
  auto pool = db::Pool::open(db_path, options);
  if (!pool) return fail_run(console, pool.error());

  // One writing run at a time on a home folder; a run started later is
  // refused. A dry run writes nothing and takes no lock.
  std::optional<migration_state::RunLock> run_lock;
  // A plain probe-keys run takes no lock because it neither loads nor saves the state file. With
  // app_startup_json the subcommand is not looked at and a migration runs, so the lock is needed
  // whatever the subcommand says.
  if (!args.dry_run && (args.subcommand != "probe-keys" || args.app_startup_json)) {
    auto lock = migration_state::RunLock::try_acquire(home);
    if (!lock) return fail_run(console, lock.error());
    run_lock.emplace(std::move(*lock));
    hold_run_lock_since(std::filesystem::file_time_type::clock::now());
    use_scratch_root(home / ".migration-scratch");
  }
  // Covers every return below, early failures included. Being declared after `run_lock`, it is
  // destroyed first, so the scratch root is given up before the lock itself goes.
  struct ReleaseRunLock {
    ~ReleaseRunLock() {
      release_scratch_root();
      release_run_lock();
    }
  } release_on_return;

  // Read only once the run holds the lock: what the application wrote into
  // the file until then is kept by the save at the end.
  Result<MigrationState> loaded = args.subcommand == "probe-keys" && !args.app_startup_json
                                      ? Result<MigrationState>(new_migration_state())
                                      : load_migration_state(state_path, args.restart && !args.app_startup_json);
  // A restart request reaches the load only outside app startup mode.
  if (!loaded) return fail_run(console, loaded.error());
  MigrationState state = std::move(*loaded);

  // Tested before the subcommand, which this mode ignores. It scans on every start, whereas the
  // migrate subcommand scans only when the state records no earlier scan.
  if (args.app_startup_json) {
    emit_app_json_line(console.out, "started",
                       json::Object{{"dryRun", args.dry_run}, {"push", args.push},
                                    {"includeDeleted", args.include_deleted}});
    emit_app_json_line(console.out, "scan_started", {});
    const auto error_path = [&](const AppError& error) {
      if (!args.dry_run) {
        // Progress is saved before the failure is reported, so that a later run can carry on from
        // it. If the save fails too, two "error" lines appear, the save's first, and the exit
        // status still comes from the original error.
        if (auto saved = save_migration_state(state, state_path); !saved) {
          emit_app_json_line(console.out, "error",
                             json::Object{{"message", "migration failed and progress state could not be saved: " +
                                                          saved.error().text()}});
        }
      }
      emit_app_json_line(console.out, "error", json::Object{{"message", error.text()}});
      return fail_run(console, error);
    };
    auto scanned = scan_sessions(**pool, state, args, home, console);
    if (!scanned) return error_path(scanned.error());
    emit_app_json_line(console.out, "scan_finished", json::Object{{"summary", scan_summary_json(*scanned)}});
    emit_app_json_line(console.out, "migrate_started", {});
    auto migrated = run_migrate(**pool, state, args, env, home, console);
    if (!migrated) return error_path(migrated.error());
    emit_app_json_line(console.out, "migrate_finished", json::Object{{"summary", migrate_summary_json(*migrated)}});
    emit_app_json_line(console.out, "finished", {});
  } else if (args.subcommand == "scan") {
    auto scanned = scan_sessions(**pool, state, args, home, console);
    if (!scanned) return fail_run(console, scanned.error());
  } else if (args.subcommand == "migrate") {
    // A first migrate classifies the sessions itself; later ones carry on
    // from the plan the state file holds.
    if (!state.last_scan_at) {
      auto scanned = scan_sessions(**pool, state, args, home, console);
      if (!scanned) return fail_run(console, scanned.error());
    }
    auto migrated = run_migrate(**pool, state, args, env, home, console);
    if (!migrated) return fail_run(console, migrated.error());
  } else if (args.subcommand == "undo") {
    auto undone = run_undo(**pool, state, args, home, *data_dir, console);
    if (!undone) return fail_run(console, undone.error());
  } else if (args.subcommand == "probe-keys") {
    auto probed = run_probe_keys(**pool, args, env, console);
    if (!probed) return fail_run(console, probed.error());
    // The probe works on a fresh state: saving it would drop the sessions
    // an existing state file records.
    return 0;
  } else {
    console.err << "error: unknown subcommand: " << args.subcommand << "\n";
    console.err << "       valid: scan | migrate | undo\n";
    console.err.flush();
    return 1;
  }
  // Reached only after the work succeeded: a failed scan, migrate or undo has already returned
  // without this save. A save that fails turns the run into a failure with status 1.
  if (!args.dry_run) {
    if (auto saved = save_migration_state(state, state_path); !saved) return fail_run(console, saved.error());
  }
  return 0;
}

}  // namespace quaverlin::migration
