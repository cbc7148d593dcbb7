/*
 * Keeps one process-wide set of short ids behind a mutex. Scheduling claims an id there before it
 * spawns the detached task, and the task gives the id back when the migration returns.
 */
#include "session_workspace/payload_migration_task.hpp"

#include <mutex>
#include <set>
#include <string>

#include "logging/logger.hpp"
#include "substrate/zorv/payload_migration.hpp"

namespace quaverlin::session_workspace {

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::domain::session_workspace";

struct InFlight {
  std::mutex mutex;
  std::set<std::string, std::less<>> sids;
};

InFlight& in_flight() {
  static InFlight set;
  return set;
}

}  // namespace

bool recording_migration_in_flight(std::string_view short_sid) {
  std::lock_guard lock(in_flight().mutex);
  return in_flight().sids.contains(short_sid);
}

void schedule_recording_payload_migration(runtime::Runtime& runtime, const std::filesystem::path& bare,
                                          const std::filesystem::path& worktree, std::string_view short_sid) {
  {
    std::lock_guard lock(in_flight().mutex);
    // emplace answers false for an id already in the set. Testing and claiming in one step under
    // the lock keeps two callers from both starting a task.
    if (!in_flight().sids.emplace(short_sid).second) return;
  }
  // The task can outlive this call, so it holds its own copies of the paths and the id.
  runtime.spawn_detached("recording payload migration", [bare, worktree, sid = std::string(short_sid)] {
    auto migrated = substrate::zorv::migrate_recording_payloads(bare, worktree, sid);
    {
      // Released after an error result too, so a later call can try again.
      std::lock_guard lock(in_flight().mutex);
      in_flight().sids.erase(sid);
    }
    auto log = logging::logger(kLogTarget);
    if (!migrated) {
      log->warn("recording payload migration failed for session {}: {}", sid, migrated.error().display());
    } else if (*migrated > 0) {
      log->info("recording payload migration: recompacted {} payload ref(s) for session {}", *migrated, sid);
    }
  });
}

}  // namespace quaverlin::session_workspace
