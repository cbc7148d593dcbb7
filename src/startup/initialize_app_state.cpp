/*
 * Brings the application up as a table of small steps that share one StartupRun. The early steps
 * fill the run's data folder and database handle and publish them, with the settings, to the
 * AppState; the later ones start front ends, servers, workers and services through the caller's
 * hooks. Each step returns a Result, and its table entry says whether a failure ends start-up or
 * is logged and passed over. A step may rely on what an earlier aborting step set up, so moving an
 * entry can break the ones after it.
 */
#include "startup/initialize_app_state.hpp"

#include <filesystem>
#include <system_error>

#include "db/agent_configs.hpp"
#include "db/app_settings.hpp"
#include "db/sessions.hpp"
#include "db/startup.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "settings/config_file.hpp"
#include "settings/startup.hpp"
#include "startup/server_steps.hpp"
#include "startup/worker_loop.hpp"

#include "platform/port_claims.hpp"
namespace quaverlin::startup {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib"); }

// Legacy settings come from the database rows of older versions; a read that
// fails counts as a missing row.
settings::LegacySettingsSource legacy_settings_of(const db::DbHandle& db) {
  settings::LegacySettingsSource source;
  // The handle is captured by value, so the reader holds its own copy and does not depend on the
  // caller's reference.
  source.read_app_setting = [db](std::string_view key) -> std::optional<std::string> {
    auto value = db::read_app_setting(*db.pool, key);
    // The outer test is for a failed read; the value returned below can still be empty when the
    // setting has no row.
    if (!value) return std::nullopt;
    return *value;
  };
  source.list_agent_displays = [db]() -> std::optional<std::vector<settings::LegacyAgentDisplay>> {
    auto configs = db::fetch_agent_configs(*db.pool);
    if (!configs) return std::nullopt;
    std::vector<settings::LegacyAgentDisplay> displays;
    displays.reserve(configs->size());
    for (const auto& config : *configs) {
      // An agent without a colour or letter is still listed, with empty strings in their place.
      displays.push_back({config.agent_type, config.color.value_or(""), config.display_letter.value_or("")});
    }
    return displays;
  };
  return source;
}

Result<void> resolve_data_folder(StartupRun& run) {
  auto data_dir = paths::resolve_data_dir();
  if (!data_dir) return fail(AppError::config("Failed to get app data dir: " + data_dir.error().display()));
  std::error_code ec;
  // An existing folder is no error here, so the step passes on every later start too.
  std::filesystem::create_directories(*data_dir, ec);
  if (ec) return fail(AppError::config("Failed to create data dir: " + data_dir->string() + ": " + ec.message()));
  run.data_dir = *data_dir;
  return {};
}

// Kept apart from resolve_data_folder, so the state gets the path only once the folder is known to
// exist.
Result<void> publish_data_folder(StartupRun& run) {
  run.state.publish_data_dir(run.data_dir);
  log()->info("Data folder: {}", run.data_dir.string());
  return {};
}

Result<void> open_database(StartupRun& run) {
  auto db = db::open_database(run.data_dir);
  if (!db) {
    log()->error("Failed to open the database {}: {}", (run.data_dir / db::kDatabaseFileName).string(),
                 db.error().display());
    return fail(db.error());
  }
  // The handle stays in the run until publish_database, so the port claims are attached before
  // other code can get it from the state.
  run.db = *db;
  // The program's own database: its session ports are checked on the machine.
  run.db->machine_ports = std::make_shared<platform::PortClaims>(platform::default_port_claim_scope());
  return {};
}

// Needs the handle from open_database. The failure is logged here with the file's path and also
// returned, which ends start-up.
Result<void> migrate_database(StartupRun& run) {
  auto migrated = db::migrate_database(*run.db);
  if (!migrated) {
    log()->error("Failed to lay down the schema of {}: {}", run.db->pool->file().string(), migrated.error().display());
  }
  return migrated;
}

// A settings file that exists but does not read leaves the application on
// the defaults; that is said with the file's name, and the file is kept as
// it is for the user to mend: settings changes are refused until then, and
// the first one after is made on the mended file (see SettingsState).
Result<void> load_settings(StartupRun& run) {
  auto path = settings::get_config_path();
  // Only a file that is present and fails to load takes the branch below; with no file, start-up
  // goes on to the normal load.
  if (path && settings::config_file_present()) {
    if (auto loaded = settings::load_app_config(); !loaded) {
      log()->error("Settings file {} does not read, so the application runs on the default settings until it is "
                   "mended: {}",
                   path->string(), loaded.error().display());
      // The step still succeeds after publishing the unreadable state, so a broken settings file
      // does not stop start-up although this entry is an aborting one.
      run.state.publish_settings(settings::SettingsState::UnreadableFile{loaded.error().text(), &run.state.events()});
      return {};
    }
  }
  // Reads the run's own handle, not the state's, because the database is published one step later;
  // the schema has to be in place by now for the legacy rows.
  run.state.publish_settings(settings::load_settings_at_startup(legacy_settings_of(*run.db)));
  return {};
}

// Runs after the migrations and the settings, so whoever gets the database from the state finds
// both done.
Result<void> publish_database(StartupRun& run) {
  run.state.db().publish(*run.db);
  return {};
}

Result<void> resolve_device_id(StartupRun& run) {
  // Does not insist on a database: without one there is nothing to resolve and the step passes.
  auto db = run.state.db().try_get();
  if (!db) return {};
  if (auto id = db::ensure_device_id(*db); !id) return fail(id.error());
  return {};
}

// These start before the migration gate, so they run while sessions may not be read yet.
Result<void> start_early_front_ends(StartupRun& run) {
  for (const auto& start : run.hooks.early_front_ends) start(run.state);
  return {};
}

// The optional hook gets the first chance to settle the migration. The wait follows in either case
// and returns at once if the gate is already open.
Result<void> wait_for_startup_migration(StartupRun& run) {
  if (run.hooks.settle_startup_migration) run.hooks.settle_startup_migration(run.state, run.stop);
  if (!run.state.startup_gate().migration_done()) {
    log()->info("Waiting for the start-up migration to be settled");
  }
  // A false return means the stop token ended the wait. It becomes a failure so that the aborting
  // entry keeps the later steps from running.
  if (!run.state.startup_gate().wait_for_startup_migration(run.stop)) {
    return fail(AppError::internal("Start-up stopped while waiting for the start-up migration"));
  }
  return {};
}

// Turns a missing database into an aborting failure ahead of the session steps.
Result<void> check_database(StartupRun& run) {
  auto db = run.state.db().get();
  if (!db) return fail(db.error());
  return {};
}

// Dereferences the handle without a test, relying on check_database having just passed; keep this
// step after that one.
Result<void> clear_session_domains(StartupRun& run) {
  // Session domains never survive a restart: their proxies and DNS entries are gone.
  return db::clear_active_session_domains(*run.state.db().get());
}

// The hook is optional, and its failure is returned unchanged, which ends start-up.
Result<void> check_agent_executables(StartupRun& run) {
  if (!run.hooks.check_agent_executables) return {};
  return run.hooks.check_agent_executables(run.state);
}

// Runs the hooks in list order. Their place in the table puts them after the migration gate and
// before the loopback servers accept anything.
Result<void> run_before_servers(StartupRun& run) {
  for (const auto& step : run.hooks.before_servers) step(run.state);
  return {};
}

Result<void> start_loopback_servers(StartupRun& run) {
  for (const auto& server : run.hooks.servers) start_loopback_server(run.state, server);
  return {};
}

// With a hook present, it is called whatever the setting says, so the hook has to look at the
// setting itself. Without one, a user who enabled the web remote gets a warning and start-up goes
// on.
Result<void> auto_start_web_remote(StartupRun& run) {
  if (run.hooks.auto_start_web_remote) {
    run.hooks.auto_start_web_remote(run.state);
  } else if (run.state.settings()->current().web_remote.enabled) {
    log()->warn("Failed to auto-start web remote server: this program is built without the web remote");
  }
  return {};
}

// The one-time passes are started before the recurring workers.
Result<void> start_background_tasks(StartupRun& run) {
  start_startup_passes(run.state, run.hooks.startup_passes);
  start_background_workers(run.state, run.hooks.worker, run.hooks.worker_jobs, run.hooks.group_jobs);
  return {};
}

Result<void> start_local_services(StartupRun& run) {
  for (const auto& start : run.hooks.local_services) start(run.state);
  return {};
}

// Opens the gate for code that waits for a ready application, so it has to stay the last entry.
Result<void> mark_ready(StartupRun& run) {
  run.state.startup_gate().mark_app_ready();
  log()->info("App initialized successfully");
  return {};
}

// Short names that keep the table below readable. Entries with `abort` carry an empty text, while
// those with `go_on` carry the opening words of their log message.
constexpr auto abort = OnFailure::abort_startup;
constexpr auto go_on = OnFailure::log_and_continue;

}  // namespace

// The steps up to "publish the database" pass data along in the run; from "device id" on they take
// the database from the state. Front ends come before the gate, and everything that touches
// sessions comes after it.
std::vector<StartupStep> ordered_startup_steps() {
  return {
      {"data folder", abort, "", resolve_data_folder},
      {"publish the data folder", abort, "", publish_data_folder},
      {"open the database", abort, "", open_database},
      {"base schema and migrations", abort, "", migrate_database},
      {"settings", abort, "", load_settings},
      {"publish the database", abort, "", publish_database},
      {"device id", go_on, "Failed to eagerly resolve device_id on startup: ", resolve_device_id},
      {"early front ends", go_on, "Failed to start the front ends: ", start_early_front_ends},
      {"start-up migration gate", abort, "", wait_for_startup_migration},
      {"database check", abort, "", check_database},
      {"clear session domains", abort, "", clear_session_domains},
      // New sessions and the loaded ones find their agent's kind from here on.
      {"agent executables", abort, "", check_agent_executables},
      {"sessions", go_on, "Failed to load sessions: ", run_before_servers},
      {"loopback servers", go_on, "Failed to start the loopback servers: ", start_loopback_servers},
      {"web remote auto-start", go_on, "Failed to auto-start web remote server: ", auto_start_web_remote},
      {"background tasks", go_on, "Failed to start the background tasks: ", start_background_tasks},
      {"local services", go_on, "Failed to start the local services: ", start_local_services},
      {"ready", abort, "", mark_ready},
  };
}

Result<void> initialize_app_state(app::AppState& state, const StartupHooks& hooks, std::stop_token stop) {
  // The data folder and the database begin empty and are filled by the first steps. The run lives
  // only for this call, so whatever has to last must be published to the state.
  StartupRun run{.state = state, .hooks = hooks, .stop = std::move(stop), .data_dir = {}, .db = std::nullopt};
  const auto steps = ordered_startup_steps();
  return run_startup_steps(steps, run);
}

}  // namespace quaverlin::startup
