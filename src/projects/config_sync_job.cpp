#include "projects/config_sync_job.hpp"

#include <map>
#include <mutex>

#include "db/projects.hpp"
#include "environment/branch_turn.hpp"
#include "environment/fetch.hpp"
#include "environment/push.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/remote_stop.hpp"
#include "environment/repository.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/projects.hpp"
#include "logging/logger.hpp"
#include "project_config/project_config.hpp"
#include "projects/config_branch.hpp"
#include "projects/file_sync_manager.hpp"
#include "projects/initial_commit.hpp"

namespace quaverlin::projects {

namespace {

// The failure last reported for each project: a configuration that stays
// diverged (or refused) is reported once, not on every cycle, and again
// only when the failure changes or after the branches were back in step.
std::mutex reported_mutex;
std::map<std::string, std::string, std::less<>> reported;

void clear_reported(const std::vector<std::string>& project_ids) {
  std::lock_guard lock(reported_mutex);
  for (const auto& id : project_ids) reported.erase(id);
}

void report_failure(app::AppState& state, const std::vector<std::string>& project_ids, const std::string& error) {
  std::vector<std::string> fresh;
  {
    std::lock_guard lock(reported_mutex);
    for (const auto& id : project_ids) {
      auto [at, added] = reported.try_emplace(id, error);
      if (added || at->second != error) {
        at->second = error;
        fresh.push_back(id);
      }
    }
  }
  auto db = state.db().try_get();
  for (const auto& id : fresh) {
    std::string name;
    if (db) {
      if (auto row = db::fetch_project(*db->pool, id)) name = row->name;
    }
    events::emit_event(state.events(), events::names::config_sync_failed,
                       events::payloads::ConfigSyncFailedPayload{id, name, error, false});
  }
}

// Another device's configuration taken in: the rows mirror it and the
// watcher follows its copy patterns. This device's stored files (a .env's
// secrets, kept nowhere else) and their copies in the worktrees stay, even
// of patterns it no longer lists: only a save of the user's here drops them.
void apply(app::AppState& state, const std::filesystem::path& folder, const std::vector<std::string>& project_ids,
           const std::string& text) {
  auto config = project_config::decode_project_config(text);
  if (!config) {
    // Origin's copy is what every device now reads: a copy that does not
    // read is told, not taken as if nothing had come.
    const std::string error =
        "The configuration from origin does not read (" + config.error().to_string() + "): fix it, then save it again";
    logging::logger(kProjectLogTarget)->warn("{}", error);
    report_failure(state, project_ids, error);
    return;
  }
  auto db = state.db().try_get();
  if (!db) return;
  for (const auto& id : project_ids) {
    std::optional<db::Project> row;
    if (auto fetched = db::fetch_project(*db->pool, id)) row = std::move(*fetched);
    if (row && row->web_app != config->web_app) {
      db::UpdateProject change;
      change.web_app = config->web_app;
      if (auto updated = db::update_project_row(*db, id, change)) row = std::move(*updated);
    }
    rewatch_project_if_watched(state, id, folder.string());
    events::emit_event(state.events(), events::names::project_config_updated,
                       events::payloads::ProjectConfigUpdatedPayload{id, row});
  }
}

}  // namespace

ConfigSyncOutcome sync_project_config(app::AppState& state, const std::filesystem::path& folder,
                                      const std::vector<std::string>& project_ids,
                                      const environment::ForgeTokenLookup& tokens) {
  auto repo = environment::open_repository(folder);
  if (!repo || !environment::has_origin_remote(repo->get())) return ConfigSyncOutcome::unavailable;
  // A save, a configuration read or a commit of this program moves the
  // branch too: from the fetch to the push, nobody else does. A program
  // that closes meanwhile leaves the branch for the next start.
  const auto turn = environment::wait_for_branch_turn(repo->get(), kConfigBranch, state.runtime().stop_token());
  if (!turn) return ConfigSyncOutcome::unavailable;
  (void)environment::fetch_branch_from_origin(repo->get(), std::string(kConfigBranch), tokens);
  const auto before = environment::read_blob_at_revision(repo->get(), std::string(kConfigRef), std::string(kConfigFile),
                                                         kConfigDocumentLimit);
  auto read = read_config_branch_file(repo->get(), true);
  switch (read.state) {
    case ConfigBranchState::no_origin_copy:
      if (!before || !*before) return ConfigSyncOutcome::unavailable;
      [[fallthrough]];
    case ConfigBranchState::local_ahead: {
      // Under the job's limits and stop; this guard only tells whose cut it was.
      const environment::RemoteDeadline push_limits(environment::kNoRemoteTotalLimit);
      auto pushed = environment::push_branch(repo->get(), std::string(kConfigBranch), tokens,
                                             environment::PushMode::fast_forward);
      if (pushed) {
        clear_reported(project_ids);
        return ConfigSyncOutcome::pushed;
      }
      if (push_limits.cut_by_stop()) {
        // Says nothing about origin: the commits stay local for the next
        // cycle, and no failure is reported to a closing program.
        logging::logger(kProjectLogTarget)
            ->info("Local config not pushed to remote: the push stopped: {}", environment::closing_reason());
        return ConfigSyncOutcome::push_refused;
      }
      logging::logger(kProjectLogTarget)->warn("Failed to push local config to remote: {}", pushed.error().display());
      report_failure(state, project_ids, pushed.error().display());
      return ConfigSyncOutcome::push_refused;
    }
    case ConfigBranchState::diverged:
      // A save joins the two, unless they share no commit: it is refused then.
      report_failure(state, project_ids,
                     config_histories_unrelated(repo->get())
                         ? std::string(kUnrelatedConfigHistories)
                         : "The configuration branch has diverged from origin's; save the configuration to join them");
      return ConfigSyncOutcome::diverged;
    case ConfigBranchState::local_behind:
    case ConfigBranchState::local_missing: {
      clear_reported(project_ids);
      if (!read.bytes) return ConfigSyncOutcome::unavailable;
      if (before && *before == read.bytes) return ConfigSyncOutcome::unchanged;
      apply(state, folder, project_ids, *read.bytes);
      return ConfigSyncOutcome::applied;
    }
    case ConfigBranchState::same:
      clear_reported(project_ids);
      break;
  }
  return ConfigSyncOutcome::unchanged;
}

}  // namespace quaverlin::projects
