#include "application/session_wiring.hpp"

#include <map>
#include <utility>

#include "checkpoint_commands/session_services.hpp"
#include "commands/git_commands.hpp"
#include "db/projects.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "session_commands/session_list.hpp"
#include "session_commands/session_teardown.hpp"
#include "session_registry/deletion_aggregation.hpp"
#include "session_registry/orphan_cleanup.hpp"
#include "session_registry/remote_branch_prune.hpp"
#include "session_registry/session_manager.hpp"
#include "session_registry/session_visibility.hpp"
#include "session_registry/state_refresh.hpp"
#include "terminal/pty_manager.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include <fmt/format.h>
#include <system_error>
#include "environment/credentials.hpp"
#include "environment/remote_deadline.hpp"

namespace quaverlin::application {

namespace {

auto log() { return logging::logger("quaverlin_lib::acp::session::state"); }

// Reports the quarantined sessions (is_session_quarantined): those whose
// branch became their project's development or production branch, or that
// stand on a branch no session may use. Each project's protected branches
// (its configuration branch and repository) are read once, whatever its
// number of sessions.
Result<void> quarantine_scan(app::AppState& state, std::stop_token stop) {
  auto sessions = state.sessions();
  auto db = state.db().try_get();
  if (!sessions || !db) return {};
  std::map<std::string, std::optional<environment::ProjectGitBranches>, std::less<>> protected_branches;
  std::size_t total = 0;
  std::size_t quarantined = 0;
  for (const auto& record : sessions->list_session_states()) {
    if (stop.stop_requested()) return {};
    ++total;
    if (!record.branch_name) continue;
    auto branches = protected_branches.find(record.project_id);
    if (branches == protected_branches.end()) {
      auto project = db::fetch_project(*db->pool, record.project_id);
      branches = protected_branches
                     .emplace(record.project_id,
                              project ? std::optional(session_registry::project_protected_branches(project->path))
                                      : std::nullopt)
                     .first;
    }
    if (!branches->second) continue;
    if (session_registry::is_session_quarantined(*branches->second, record)) {
      ++quarantined;
      log()->warn("Quarantined session detected: id={} project={} branch={} - branch is the project's current dev "
                  "or prod branch, or one no session may use. Its agent will not start; user must safe-delete "
                  "(the branch is kept).",
                  record.id, record.project_id, *record.branch_name);
    }
  }
  if (quarantined > 0) {
    log()->warn("Startup quarantine scan: {}/{} sessions are anchored to protected branches", quarantined, total);
  }
  return {};
}

Result<void> orphan_cleanup_pass(app::AppState& state, std::stop_token) {
  auto sessions = state.sessions();
  if (!sessions) return {};
  (void)session_registry::orphan_worktree_cleanup(*sessions, paths::quaverlin_home_dir());
  return {};
}

// Right after the substrate sync of each project group: the deletions other
// devices made reach this one.
Result<void> deletion_aggregation_job(app::AppState& state, const startup::GroupContext& context,
                                      std::stop_token stop) {
  auto sessions = state.sessions();
  if (!sessions || !context.clone_url || context.clone_url->empty()) return {};
  std::optional<environment::ForgeTokenLookup> credentials;
  if (context.account) credentials = environment::account_token(context.account);
  // Its pushes end at a stop as well as at their own limits: the job holds
  // the repository pass of its project group.
  const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, std::move(stop));
  (void)session_registry::aggregate_substrate_deletions(
      *sessions, context.group.folder, context.group.project_ids, credentials, paths::quaverlin_home_dir(),
      [&state](const db::SessionRecord& record) { session_commands::end_session_activity(state, record.id, record); });
  return {};
}

Result<void> behind_base_job(app::AppState& state, std::stop_token stop) {
  auto sessions = state.sessions();
  auto db = state.db().try_get();
  if (!sessions || !db) return {};
  auto terminals = state.terminals();
  const auto home = paths::quaverlin_home_dir();
  std::map<std::string, std::optional<std::string>> development;
  for (const auto& record : sessions->list_session_states()) {
    if (stop.stop_requested()) break;
    if (record.status != db::SessionStatus::ready) continue;
    // A running agent moves HEAD itself; its count would be stale at once.
    if (terminals && terminals->contains(record.id)) continue;
    const auto worktree = home / "w" / session_registry::session_short_id(record.id);
    std::error_code ec;
    if (!std::filesystem::exists(worktree, ec)) continue;
    std::string base;
    if (record.base_branch) {
      base = *record.base_branch;
    } else {
      auto found = development.find(record.project_id);
      if (found == development.end()) {
        auto project = db::fetch_project(*db->pool, record.project_id);
        found = development
                    .emplace(record.project_id,
                             project ? std::optional(session_registry::project_protected_branches(project->path).development)
                                     : std::nullopt)
                    .first;
      }
      if (!found->second) continue;
      base = *found->second;
    }
    const auto behind = session_registry::count_commits_behind_base(worktree, base);
    state.events().emit_json("session:behind_base", fmt::format(R"({{"sessionId":{},"behindBase":{}}})",
                                                                json::to_string(json::Value(record.id)), behind));
  }
  return {};
}

// Every project: sessions whose branch vanished upstream are reconciled, then
// each session's transactional state is brought up to date with git.
Result<void> transactional_refresh_job(app::AppState& state, std::stop_token stop) {
  auto sessions = state.sessions();
  auto db = state.db().try_get();
  if (!sessions || !db) return {};
  auto projects = db::fetch_projects(*db->pool);
  if (!projects) return fail(projects.error());
  for (const auto& failed :
       session_registry::refresh_transactional_states(*sessions, *projects, paths::quaverlin_home_dir(), stop)) {
    log()->warn("Failed to refresh transactional session state for project {}: {}", failed.project_id,
                failed.error.display());
  }
  return {};
}

}  // namespace

void load_sessions_at_startup(app::AppState& state) {
  auto sessions = state.sessions();
  auto db = state.db().try_get();
  if (!sessions || !db) return;
  auto loaded = session_registry::load_persisted_sessions(*sessions);
  if (!loaded) {
    logging::logger("quaverlin_lib")->warn("Failed to load sessions from database: {}", loaded.error().display());
  } else {
    log()->info("Loaded {} sessions from database", *loaded);
  }
  // Before any agent starts, whatever the load gave: an agent resuming the
  // history of a restore cut short would remember work its files no longer
  // hold.
  checkpoint_commands::finish_interrupted_restores(state);
}

void add_session_startup(startup::StartupHooks& hooks) {
  hooks.before_servers.push_back(load_sessions_at_startup);
  // The first pages a user asks for after start-up find the session names
  // read and every session judged.
  hooks.startup_passes.push_back(startup::WorkerJob{"session list read ahead", std::chrono::minutes(5),
                                                    [](app::AppState& state, std::stop_token stop) -> Result<void> {
                                                      session_commands::read_listing_answers_ahead(state, stop);
                                                      return {};
                                                    }});
  // The scan only reports; start-up does not wait for it.
  hooks.startup_passes.push_back(startup::WorkerJob{"start-up quarantine scan", std::chrono::minutes(5), quarantine_scan});
  hooks.startup_passes.push_back(startup::WorkerJob{"orphan session worktree clean-up", std::chrono::minutes(5),
                                                    orphan_cleanup_pass});
  hooks.worker_jobs.push_back(startup::WorkerJob{"behind-base detection", std::chrono::minutes(5), behind_base_job});
  hooks.worker_jobs.push_back(
      startup::WorkerJob{"transactional session state refresh", std::chrono::minutes(5), transactional_refresh_job});
}

startup::GroupJob deletion_aggregation_group_job() {
  return startup::GroupJob{"substrate deletion aggregation", deletion_aggregation_job};
}

}  // namespace quaverlin::application
