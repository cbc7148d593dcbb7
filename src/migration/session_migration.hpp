#pragma once
// The per-session migrators the migrate driver calls: one for a session
// with rows in the legacy tables, one for a session known only from the
// sync backend's mirror table. Both answer an outcome or an error; the
// driver records an error as "failed".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "error/app_error.hpp"
#include "migration/args.hpp"
#include "migration/hydration.hpp"
#include "migration/migration_env.hpp"

namespace quaverlin::migration {

// Why the push of a session converted on this device waits: no stored
// forge account is of its origin's host.
inline constexpr std::string_view kNoAccountForOrigin =
    "no stored Git provider account matches the bare repo's origin host";

// What waits when origin did not take the push of refs written here (it
// refused them, or the connection dropped): the session is converted on this
// device all the same, and a later run that pushes tries again.
inline std::string push_failed_waiting(std::string_view why) {
  return "the push to origin failed (" + std::string(why) +
         "); converted on this device, the push waits for a later run";
}

struct SessionMigrationResult {
  std::string status;  // "migrated", "skipped", "deferred", "not-implemented", "failed"
  std::optional<std::string> reason;
  // What of a session converted here waits for the network, in words.
  std::optional<std::string> waiting = std::nullopt;
  // What the conversion could not carry over, in words.
  std::optional<std::string> warning = std::nullopt;
};


struct MirrorOnlyTarget {
  std::string convex_session_id;
  std::string org_id;
  std::string canonical_project_id;
  std::optional<std::string> agent_type;
  std::optional<std::string> branch_name;
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> issue_id;
  std::optional<std::string> title;
  std::optional<std::string> project_id;
  std::optional<std::string> clone_url;
};

Result<SessionMigrationResult> migrate_local_session(const db::Pool& pool, const MigrateArgs& args,
                                                     const MigrationEnv& env, HydrationSlot& hydration, const std::string& session_id,
                                                     const std::string& shape, const std::filesystem::path& home,
                                                     const std::string& migrated_by);

Result<SessionMigrationResult> migrate_mirror_only_session(const db::Pool& pool, const std::filesystem::path& home,
                                                           const MigrationEnv& env, HydrationSlot& hydration,
                                                           const MirrorOnlyTarget& target,
                                                           const MigrateArgs& args, const std::string& migrated_by);

}  // namespace quaverlin::migration
