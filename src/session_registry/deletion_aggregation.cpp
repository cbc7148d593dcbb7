#include "session_registry/deletion_aggregation.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <system_error>

#include "db/app_settings.hpp"
#include "environment/remote_deadline.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/sessions.hpp"
#include "logging/logger.hpp"
#include "session_registry/session_deletion.hpp"
#include "session_registry/session_visibility.hpp"
#include "session_registry/worktree_work.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/session_meta.hpp"
#include "substrate/worktree/materialize.hpp"

namespace quaverlin::session_registry {

namespace fs = std::filesystem;
namespace lifecycle = substrate::lifecycle;

namespace {

auto log() { return logging::logger("quaverlin_lib::substrate::deletion_aggregation"); }

bool all_known_devices_deleted(const fs::path& bare, const std::string& sid) {
  const auto known = lifecycle::list_devices_knowing_session(bare, sid);
  if (known.empty() || lifecycle::tombstone_exists(bare, sid)) return false;
  const auto deleted = lifecycle::list_devices_deleted_session(bare, sid);
  return std::ranges::all_of(known, [&](const std::string& device) { return deleted.contains(device); });
}

// Work that exists only in the worktree (uncommitted changes, the user's
// ignored files), or a state that cannot be read: the orphan clean-up's rule,
// with the files the session's project seeded left out.
bool worktree_holds_work(const SessionManager& manager, const fs::path& worktree, std::string_view project_id) {
  std::error_code ec;
  if (!fs::is_directory(worktree, ec)) return false;
  SeededFiles seeded;
  if (auto db = manager.try_database()) seeded = project_seeded_files(*db->pool, project_id);
  return worktree_may_hold_work(worktree, seeded);
}

}  // namespace

DeletionAggregationReport aggregate_substrate_deletions(SessionManager& manager, const fs::path& bare,
                                                        const std::vector<std::string>& project_ids,
                                                        const std::optional<environment::ForgeTokenLookup>& credentials,
                                                        const fs::path& home,
                                                        const SessionActivityEnd& end_activity) {
  DeletionAggregationReport report;
  // Once origin went silent, this pass pushes nothing more: each push would
  // wait its limit out. Every marker and tombstone written here is queued in
  // the lifecycle outbox until a push of it succeeds, and the project sync's
  // flush of that outbox delivers what this pass left; a known marker is
  // also pushed again by the next pass, a tombstone is not.
  bool origin_silent = false;
  std::size_t skipped = 0;
  const auto push_within_a_minute = [&](const auto& push, std::string_view what, std::string_view sid) {
    if (origin_silent) {
      ++skipped;
      return;
    }
    // A marker is one small ref update: a minute is plenty.
    const environment::RemoteDeadline limits(std::chrono::seconds(60));
    if (auto pushed = push(); !pushed) {
      origin_silent = limits.cut().has_value();
      log()->debug("substrate deletion aggregation: {} push for {} failed (left to the lifecycle outbox): {}", what,
                   sid, pushed.error().message);
    }
  };
  if (auto device = db::get_substrate_device_id(manager.db_slot())) {
    for (const auto& record : manager.list_session_states()) {
      if (std::ranges::find(project_ids, record.project_id) == project_ids.end()) continue;
      const std::string sid = session_short_id(record.id);
      if (!lifecycle::list_devices_knowing_session(bare, sid).contains(*device)) {
        if (auto marked = lifecycle::mark_session_known(bare, sid, *device); !marked) {
          log()->warn("substrate deletion aggregation: backfill known marker for {} failed: {}", sid,
                      marked.error().message);
          continue;
        }
      }
      if (credentials) {
        push_within_a_minute([&] { return lifecycle::push_known_marker(bare, sid, *device, *credentials); },
                             "backfill known marker", sid);
      }
    }
  }

  auto metas = substrate::list_session_metas(bare);
  if (!metas) {
    log()->debug("substrate deletion aggregation: list meta refs in {} failed: {}", bare.string(),
                 metas.error().message);
  }
  for (const auto& meta : metas ? *metas : std::vector<substrate::SessionMeta>{}) {
    if (!all_known_devices_deleted(bare, meta.short_sid)) continue;
    if (auto written = lifecycle::write_session_tombstone(bare, meta.short_sid, std::nullopt,
                                                          "aggregation: all devices deleted", false);
        !written) {
      log()->warn("substrate deletion aggregation: write tombstone for {} failed: {}", meta.short_sid,
                  written.error().message);
      continue;
    }
    log()->info("substrate deletion aggregation: promoted {} to repo-soft-deleted", meta.short_sid);
    report.promoted.push_back(meta.short_sid);
    if (credentials) {
      push_within_a_minute([&] { return lifecycle::push_tombstone(bare, meta.short_sid, *credentials); }, "tombstone",
                           meta.short_sid);
    }
  }
  if (skipped > 0) {
    log()->debug("substrate deletion aggregation: origin went silent; {} later push(es) skipped, left to the "
                 "lifecycle outbox",
                 skipped);
  }

  for (const auto& sid : lifecycle::list_tombstoned_sessions(bare)) {
    if (!lifecycle::is_session_permanently_deleted(bare, sid)) continue;
    std::vector<std::string> candidates{sid};
    if (auto meta = substrate::read_session_meta(bare, sid);
        meta && meta->session_id && !meta->session_id->empty() && *meta->session_id != sid) {
      candidates.push_back(*meta->session_id);
    }
    std::optional<SessionRecord> found;
    for (const auto& id : candidates) {
      if ((found = manager.get_session_state(id))) break;
    }
    if (!found) continue;
    auto removed = soft_delete_session(manager, found->id);
    if (!removed) {
      log()->warn("substrate deletion aggregation: straggler delete row for {} failed: {}", sid,
                  removed.error().display());
      continue;
    }
    if (!*removed) continue;
    if (end_activity) end_activity(*found);
    // Work that exists only in the worktree is never destroyed by a deletion
    // made elsewhere: the session is only soft-deleted and can be restored.
    const fs::path worktree = substrate::worktree::session_worktree_dir(home, sid);
    if (worktree_holds_work(manager, worktree, found->project_id)) {
      log()->warn("substrate deletion aggregation: keeping the worktree and refs of {}: it holds work that exists "
                  "only there (uncommitted or ignored files)",
                  sid);
      report.kept_worktree.push_back(found->id);
    } else {
      UserDeleteOptions options;
      options.keep_remote_branch = true;
      options.home = home;
      // The branch stays on origin: there is nothing left undone to tell.
      (void)user_delete_session(manager, found->id, **removed, options);
      if (auto cleared = lifecycle::delete_session_refs(bare, sid); !cleared) {
        log()->warn("substrate deletion aggregation: straggler ref cleanup for {} failed: {}", sid,
                    cleared.error().message);
      }
    }
    report.removed.push_back(found->id);
    if (auto app = manager.get_session_snapshot()) {
      events::emit_event(*app, events::names::sessions_deleted,
                         events::payloads::SessionDeletedReasonPayload{found->id, "permanent_remote"});
    }
  }
  return report;
}

}  // namespace quaverlin::session_registry
