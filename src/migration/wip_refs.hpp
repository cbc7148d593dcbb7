#pragma once
// A migrated session's legacy work-in-progress checkpoints (kinds "wip" and
// "auto_update") as work-in-progress refs: each a commit on the commit its
// parent checkpoint became, with its workspace delta applied, at
// refs/quaverlin/wip/<sid>/<short id of the row>. A row that changes no file
// gets no commit.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "db/pool.hpp"
#include "environment/git_library.hpp"
#include "error/app_error.hpp"
#include "migration/codex_history.hpp"
#include "migration/hydration.hpp"
#include "migration/migration_env.hpp"
#include "substrate/session_meta.hpp"

namespace quaverlin::migration {

// Legacy checkpoint id to the commit that carries it in its trailer, over
// every commit reachable from the session's lines and published ref.
Result<std::map<std::string, git_oid>> migrated_checkpoint_commits(git_repository* repo, const std::string& sid);

// The number of work-in-progress refs written.
Result<std::uint64_t> create_legacy_wip_refs(const db::Pool& pool, const MigrationEnv& env, HydrationSlot& hydration,
                                             const std::optional<std::string>& convex_url,
                                             const std::string& session_id, const std::string& sid,
                                             const std::filesystem::path& bare, const std::filesystem::path& home,
                                             const substrate::SessionMeta& meta, const AgentCliSessionIds& ids);

}  // namespace quaverlin::migration
