#include "projects/substrate_sync_job.hpp"

#include "environment/branch_sync.hpp"
#include "environment/default_branches.hpp"
#include "environment/fetch.hpp"
#include "environment/repository.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/projects.hpp"
#include "logging/logger.hpp"
#include "projects/initial_commit.hpp"
#include "projects/logs_exclude.hpp"
#include "substrate/bare_fetch.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/publish/publish_line.hpp"

namespace quaverlin::projects {

namespace {
auto log() { return logging::logger(kProjectLogTarget); }
}  // namespace

SubstrateSyncResult sync_project_substrate(const std::filesystem::path& folder,
                                           const environment::ForgeTokenLookup& tokens, bool has_token,
                                           const std::optional<std::string>& clone_url) {
  SubstrateSyncResult result;
  ensure_zorv_logs_excluded(folder);
  {
    auto repo = environment::open_repository(folder);
    if (!repo) return result;
    if (auto fetched = environment::fetch_all_remotes(repo->get(), tokens); fetched) {
      result.remotes_fetched = true;
      const auto branches = environment::detect_default_branches(repo->get());
      std::vector<std::string> candidates{branches.development};
      if (branches.production && *branches.production != branches.development) {
        candidates.push_back(*branches.production);
      }
      if (auto synced = environment::sync_local_branches_with_remote(repo->get(), candidates); !synced) {
        log()->warn("Failed to normalize managed base refs for {}: {}", folder.string(), synced.error().display());
      }
    } else {
      log()->debug("Background fetch failed for {}: {}", folder.string(), fetched.error().display());
    }
    environment::fast_forward_local_branches(repo->get());
  }
  if (!clone_url || clone_url->empty()) return result;
  // The project's own repository is the bare repository that holds its sessions.
  if (auto fetched = substrate::fetch_substrate_refs(folder, *clone_url, tokens); !fetched) {
    log()->warn("substrate project sync: fetch failed path={}: {}", folder.string(), fetched.error());
    result.error = fetched.error();
    return result;
  }
  if (!has_token) return result;
  if (auto pushed = substrate::publish::push_session_meta_refs(folder, tokens); !pushed) {
    log()->warn("substrate project sync: session ref push failed path={}: {}", folder.string(), pushed.error().message);
    result.error = "substrate session ref push failed: " + pushed.error().message;
  }
  if (auto flushed = substrate::lifecycle::flush_lifecycle_outbox(folder, tokens); !flushed) {
    log()->warn("substrate project sync: lifecycle push failed path={}: {}", folder.string(), flushed.error().message);
    result.error = "substrate lifecycle push failed: " + flushed.error().message;
  }
  return result;
}

std::vector<std::string> FetchStatusMap::record(app::AppState& state, const std::vector<std::string>& project_ids,
                                                const std::filesystem::path& folder,
                                                const std::optional<std::string>& error) {
  std::vector<std::string> changed;
  {
    std::lock_guard lock(mutex_);
    for (const auto& id : project_ids) {
      const auto found = errors_.find(id);
      const std::optional<std::string> previous = found == errors_.end() ? std::nullopt : found->second;
      if (previous && !error) {
        log()->info("substrate project sync status: project_id={} path={} recovered", id, folder.string());
        changed.push_back(id);
      } else if (error && previous != error) {
        log()->warn("substrate project sync status: project_id={} path={} error={}", id, folder.string(), *error);
        changed.push_back(id);
      }
      errors_[id] = error;
    }
  }
  for (const auto& id : changed) {
    events::emit_event(state.events(), events::names::substrate_project_fetch_status,
                       events::payloads::ProjectFetchStatusPayload{id, error});
  }
  return changed;
}

std::map<std::string, std::optional<std::string>> FetchStatusMap::snapshot() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

FetchStatusMap& project_fetch_status() {
  static FetchStatusMap map;
  return map;
}

}  // namespace quaverlin::projects
