#include "projects/config_sync_job.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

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
#include "projects/project_at_folder.hpp"

namespace quaverlin::projects {

namespace {

// The failure last reported for each project: a configuration that stays
// diverged (or refused) is reported once, not on every cycle, and again
// only when the failure changes or after the branches were back in step.
std::mutex reported_mutex;
std::map<std::string, std::string, std::less<>> reported;

// Forgets the failures reported for `project_ids`; answers the projects that
// had one.
std::vector<std::string> clear_reported(const std::vector<std::string>& project_ids) {
  std::vector<std::string> cleared;
  std::lock_guard lock(reported_mutex);
  for (const auto& id : project_ids) {
    if (reported.erase(id) > 0) cleared.push_back(id);
  }
  return cleared;
}

// The branches are in step (or this device's commits reached origin): a
// failure reported for `project_ids` is over, announced as a save announces
// its configuration, so that the failure shown goes. One that says the
// document they hold does not read stands until another one comes.
void back_in_step(app::AppState& state, const std::vector<std::string>& project_ids, const ConfigBranchRead& read) {
  {
    std::lock_guard lock(reported_mutex);
    if (std::ranges::none_of(project_ids, [](const std::string& id) { return reported.contains(id); })) return;
  }
  if (read.bytes && !project_config::decode_project_config(*read.bytes)) return;
  const auto cleared = clear_reported(project_ids);
  auto db = state.db().try_get();
  for (const auto& id : cleared) {
    std::optional<db::Project> row;
    if (db) {
      if (auto fetched = db::fetch_project(*db->pool, id)) row = std::move(*fetched);
    }
    events::emit_event(state.events(), events::names::project_config_updated,
                       events::payloads::ProjectConfigUpdatedPayload{id, row});
  }
}

// The folders whose taken-in configuration still waits for its effects, by
// their resolved spelling.
std::mutex owed_mutex;
std::set<std::string, std::less<>> owed;

std::string owed_key(const std::filesystem::path& folder) {
  const auto resolved = resolve_project_folder(folder);
  return (resolved.empty() ? folder : resolved).string();
}

void emit_failures(app::AppState& state, const std::vector<std::string>& project_ids, const std::string& error) {
  auto db = state.db().try_get();
  for (const auto& id : project_ids) {
    std::string name;
    if (db) {
      if (auto row = db::fetch_project(*db->pool, id)) name = row->name;
    }
    events::emit_event(state.events(), events::names::config_sync_failed,
                       events::payloads::ConfigSyncFailedPayload{id, name, error, false});
  }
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
  emit_failures(state, fresh, error);
}

}  // namespace

void note_config_sync_failure(app::AppState& state, const std::string& project_id, const std::string& error) {
  {
    std::lock_guard lock(reported_mutex);
    reported.insert_or_assign(project_id, error);
  }
  emit_failures(state, {project_id}, error);
}

void take_in_origin_config(app::AppState& state, const std::filesystem::path& folder,
                           const std::vector<std::string>& project_ids, const std::string& text) {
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

void owe_origin_config_effects(const std::filesystem::path& folder) {
  std::lock_guard lock(owed_mutex);
  owed.insert(owed_key(folder));
}

bool take_owed_origin_config_effects(const std::filesystem::path& folder) {
  const std::string key = owed_key(folder);
  std::lock_guard lock(owed_mutex);
  return owed.erase(key) > 0;
}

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
  // An edit of the branch took origin's configuration in without the means
  // to run what follows from it: done now, on what the branch holds.
  if (take_owed_origin_config_effects(folder) && !read.advanced && read.bytes) {
    take_in_origin_config(state, folder, project_ids, *read.bytes);
  }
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
        back_in_step(state, project_ids, read);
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
      // The branch stayed, or its document did: nothing came.
      if (!read.bytes || !read.advanced) {
        back_in_step(state, project_ids, read);
        return read.bytes ? ConfigSyncOutcome::unchanged : ConfigSyncOutcome::unavailable;
      }
      // Announced for every project, those shown a failure too; reported
      // again when it does not read.
      clear_reported(project_ids);
      take_in_origin_config(state, folder, project_ids, *read.bytes);
      return ConfigSyncOutcome::applied;
    }
    case ConfigBranchState::same:
      back_in_step(state, project_ids, read);
      break;
  }
  return ConfigSyncOutcome::unchanged;
}

}  // namespace quaverlin::projects
