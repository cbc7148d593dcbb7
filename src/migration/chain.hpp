#pragma once
// The checkpoint chain of a legacy local session turned into commits: every
// real checkpoint committed on its parent's commit (the session's base
// commit for a root), each tree made from its parent's tree by the paths the
// checkpoint's workspace delta names, then one line ref per leaf (and the
// current checkpoint), the published ref and, last, the meta ref.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "error/app_error.hpp"
#include "migration/args.hpp"
#include "migration/codex_history.hpp"
#include "migration/migration_env.hpp"
#include "migration/remote.hpp"
#include "migration/session_migration.hpp"
#include "substrate/session_meta.hpp"

namespace quaverlin::migration {

struct LegacyCheckpointRow {
  std::string id;
  std::optional<std::string> parent_checkpoint_id;
  std::string kind;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::string manifest_path;
  std::optional<std::string> base_oid;
  std::string created_at;
  std::optional<std::string> created_by_user_id;
  std::optional<std::string> created_by_display_name;
  // The commit the legacy session's worktree stood at when it was taken.
  std::optional<std::string> head_oid = std::nullopt;
};

LegacyCheckpointRow read_legacy_checkpoint_row(db::Row& row);

// Every row after its parent when the parent is among them; otherwise in
// the given order. Fails with "cycle detected in checkpoint parent chain at {}".
Result<std::vector<LegacyCheckpointRow>> order_checkpoints_parent_first(const std::vector<LegacyCheckpointRow>& rows);
// The ids from the root of `head`'s chain down to `head`.
Result<std::vector<std::string>> resolve_checkpoint_chain(const std::vector<LegacyCheckpointRow>& rows,
                                                          const std::string& head);

struct ChainInputs {
  std::optional<std::string> current_checkpoint_id;
  std::optional<std::string> last_published_checkpoint_id;
  std::string session_id;
  std::string short_sid;
  std::filesystem::path bare;
  std::optional<GitProviderAuth> auth;  // given only with --push
  substrate::SessionMeta meta;
  std::filesystem::path home;
  AgentCliSessionIds ids;  // the migrated session's agent CLI id and the legacy one
};

Result<SessionMigrationResult> migrate_checkpoint_chain(const db::Pool& pool, const MigrateArgs& args,
                                                        const MigrationEnv& env, HydrationSlot& hydration,
                                                        const ChainInputs& inputs);

}  // namespace quaverlin::migration
