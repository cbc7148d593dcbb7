#include "projects/substrate_sync_job.hpp"

#include "projects/url_redaction.hpp"

#include <mutex>
#include <utility>

#include "environment/branch_strategies.hpp"
#include "environment/credentials.hpp"
#include "environment/branch_sync.hpp"
#include "environment/default_branches.hpp"
#include "environment/fetch.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/repository.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/projects.hpp"
#include "logging/logger.hpp"
#include "projects/config_branch.hpp"
#include "projects/initial_commit.hpp"
#include "projects/logs_exclude.hpp"
#include "substrate/bare_fetch.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/line_queries.hpp"
#include "substrate/publish/publish_line.hpp"

namespace quaverlin::projects {

namespace {

auto log() { return logging::logger(kProjectLogTarget); }

// The project's repository against all its remotes: base branches in step
// after a good fetch, local branches fast-forwarded either way.
bool sync_project_repository(const std::filesystem::path& folder, const environment::ForgeTokenLookup& tokens,
                             bool& opened) {
  auto repo = environment::open_repository(folder);
  opened = repo.has_value();
  if (!repo) return false;
  bool fetched_all = false;
  if (auto fetched = environment::fetch_all_remotes(repo->get(), tokens); fetched) {
    fetched_all = true;
    // The project's own development and production branches (configured,
    // else detected), not merely the usual names.
    std::optional<project_config::ProjectGitConfig> git;
    if (auto config = load_project_config(folder); config && *config) git = (*config)->git;
    const auto candidates =
        environment::project_base_branch_candidates(environment::resolve_project_git_branches(repo->get(), git));
    if (auto synced = environment::sync_local_branches_with_remote(repo->get(), candidates); !synced) {
      log()->warn("Failed to normalize managed base refs for {}: {}", folder.string(), synced.error().display());
    }
  } else {
    log()->debug("Background fetch failed for {}: {}", folder.string(), fetched.error().display());
  }
  environment::fast_forward_local_branches(repo->get());
  return fetched_all;
}

void sweep_wip_refs(const std::filesystem::path& bare) {
  std::string error;
  const auto swept = substrate::sweep_stale_wip_refs(bare, &error);
  if (!swept) {
    log()->debug("substrate wip-sweep: skip {} ({})", bare.string(), error);
  } else if (!swept->removed.empty()) {
    log()->info("substrate wip-sweep: removed {} orphan WIP ref(s) from {}", swept->removed.size(), bare.string());
  }
}

}  // namespace

SubstrateSyncResult sync_project_substrate(const std::filesystem::path& folder,
                                           const environment::ForgeTokenLookup& tokens, bool has_token,
                                           const std::optional<std::string>& clone_url, std::stop_token stop) {
  SubstrateSyncResult result;
  ensure_zorv_logs_excluded(folder);
  bool opened = false;
  {
    // The repository's fetch of all its remotes has no total limit: a large
    // or slow one cut each cycle would never finish. A stop ends it, and so
    // does a remote that went silent, which would otherwise hold this pass
    // (and every later sync of every project) for good.
    environment::RemoteDeadline until_stopped(environment::kNoRemoteTotalLimit, stop);
    result.remotes_fetched = sync_project_repository(folder, tokens, opened);
  }
  if (!opened) return result;
  if (!clone_url || clone_url->empty()) return result;

  // Every fetch and push below, and each wait for a session's push turn,
  // ends at this limit or when the worker is stopped: a stalled origin
  // must not keep the repository pass (and every later sync) waiting.
  environment::RemoteDeadline limit(kSubstrateSyncDeadline, std::move(stop));

  const std::string path = folder.string();
  const std::string& bare = path;
  // The repository's origin is what is fetched: a token written into its URL
  // is there, not in the project's row. A row stored before that may carry
  // one as its user name, and origin's URL does.
  std::string url = *clone_url;
  if (auto repo = environment::open_repository(folder)) url = environment::get_origin_url(repo->get()).value_or(url);
  const std::string shown_url = url_without_userinfo(url);
  log()->debug("substrate project sync: fetch start path={} bare={} url={}", path, bare, shown_url);
  auto fetched = substrate::fetch_substrate_refs(folder, url, tokens);
  if (fetched) {
    log()->debug("substrate project sync: fetch ok path={} bare={}", path, bare);
  } else {
    // The library's text may quote the URL, token and all: it is logged,
    // kept in the state and sent to every client.
    result.error = environment::redact_url_credentials(fetched.error());
    log()->warn("substrate project sync: fetch failed path={} bare={} url={}: {}", path, bare, shown_url, *result.error);
  }
  // Orphaned captures go whether or not origin answered.
  sweep_wip_refs(folder);
  if (!fetched || !has_token) return result;

  if (auto pushed = substrate::publish::push_session_meta_refs(folder, tokens); pushed) {
    log()->debug("substrate project sync: session ref push ok path={} bare={} refs={}", path, bare, *pushed);
  } else {
    log()->warn("substrate project sync: session ref push failed path={} bare={}: {}", path, bare,
                pushed.error().message);
    result.error = "substrate session ref push failed: " + pushed.error().message;
  }
  // The outbox goes out even after a failed meta push; its failure is the
  // one reported. Its own limit counts only when it ends before the sync's.
  environment::RemoteDeadline flush_limit(substrate::lifecycle::kLifecyclePushDeadline);
  if (auto flushed = substrate::lifecycle::flush_lifecycle_outbox(folder, tokens); flushed) {
    if (*flushed > 0) {
      log()->debug("substrate project sync: lifecycle push ok path={} bare={} refs={}", path, bare, *flushed);
    }
  } else {
    log()->warn("substrate project sync: lifecycle push failed path={} bare={}: {}", path, bare,
                flushed.error().message);
    result.error = "substrate lifecycle push failed: " + flushed.error().message;
  }
  return result;
}

std::vector<std::string> record_fetch_status(app::AppState& state, const std::vector<std::string>& project_ids,
                                             const std::filesystem::path& folder,
                                             const std::optional<std::string>& error) {
  // Only the worker loop records; the lock keeps two recordings (a loop
  // that overran and its successor) from interleaving their comparisons.
  static std::mutex recording;
  std::vector<std::string> changed;
  {
    std::lock_guard lock(recording);
    const auto before = state.fetch_status();
    for (const auto& id : project_ids) {
      const auto found = before.find(id);
      const std::optional<std::string> previous = found == before.end() ? std::nullopt : found->second;
      if (previous && !error) {
        log()->info("substrate project sync status: project_id={} path={} recovered", id, folder.string());
        changed.push_back(id);
      } else if (error && previous != error) {
        log()->warn("substrate project sync status: project_id={} path={} error={}", id, folder.string(), *error);
        changed.push_back(id);
      }
      state.set_fetch_status(id, error);
      if (!error) state.note_project_fetched(id);
    }
  }
  for (const auto& id : changed) {
    events::emit_event(state.events(), events::names::substrate_project_fetch_status,
                       events::payloads::ProjectFetchStatusPayload{id, error});
  }
  return changed;
}

}  // namespace quaverlin::projects
