#include "startup_migration/legacy_sessions.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "migration_state/mirror_rows.hpp"
#include "startup_migration/migration_state_file.hpp"

namespace quaverlin::startup_migration {
namespace {

// A session is legacy when the tool would take it up: not deleted, not an
// OpenCode session, not a branch that is its own base, every real
// checkpoint with a base, and one of the three shapes the tool migrates.
constexpr std::string_view kLegacySessionIdsSql = R"sql(
SELECT s.id AS id FROM sessions s JOIN projects p ON p.id = s.project_id
    WHERE s.deleted_at IS NULL
      AND NOT (TRIM(COALESCE(s.branch_name, '')) <> '' AND TRIM(COALESCE(s.base_branch, '')) <> ''
               AND TRIM(s.branch_name) = TRIM(s.base_branch))
      AND NOT EXISTS (SELECT 1 FROM session_checkpoints c WHERE c.session_id = s.id
                        AND c.kind NOT IN ('wip', 'auto_update') AND TRIM(COALESCE(c.base_oid, '')) = '')
      AND (
        (s.pr_number IS NULL AND TRIM(COALESCE(s.branch_name, '')) <> ''
          AND NOT EXISTS (SELECT 1 FROM session_checkpoints c WHERE c.session_id = s.id))
        OR (s.pr_number IS NOT NULL AND NOT (
          EXISTS (SELECT 1 FROM session_checkpoints c WHERE c.session_id = s.id AND c.kind NOT IN ('wip', 'auto_update'))
          AND NOT EXISTS (SELECT 1 FROM session_checkpoints c WHERE c.session_id = s.id
                            AND COALESCE(c.hydration_status, '') = 'ready')))
        OR (s.pr_number IS NULL
          AND EXISTS (SELECT 1 FROM session_checkpoints c WHERE c.session_id = s.id AND c.kind NOT IN ('wip', 'auto_update'))
          AND EXISTS (SELECT 1 FROM session_checkpoints c WHERE c.session_id = s.id
                        AND COALESCE(c.hydration_status, '') = 'ready')))
      AND )sql";

// A mirror row counts when its agent is one the migration takes up and no
// local session (deleted ones included, and ones a migration split already)
// stands for it.
constexpr std::string_view kMirrorIdsSql = R"sql(
SELECT m.convex_session_id AS id FROM convex_session_mirror m
     JOIN projects p ON p.convex_project_id = m.canonical_project_id AND p.org_id = m.org_id
    WHERE )sql";

// The ids of the legacy sessions and unmatched mirror rows, one per row.
Result<std::vector<std::string>> legacy_session_ids(const db::Pool& pool) {
  auto unmatched = migration_state::mirror_row_without_local_session(pool);
  if (!unmatched) return fail(unmatched.error());
  const std::string sql = std::string(kLegacySessionIdsSql) + migrated_agent_condition("s.agent_type") +
                          " UNION ALL " + std::string(kMirrorIdsSql) + migrated_agent_condition("m.agent_type") +
                          " AND " + *unmatched;
  return pool.fetch_all(sql, {}, [](db::Row& r) { return r.text("id"); });
}

}  // namespace

Result<std::int64_t> count_legacy_session_rows(const db::Pool& pool) {
  auto ids = legacy_session_ids(pool);
  if (!ids) return fail(ids.error());
  return static_cast<std::int64_t>(ids->size());
}

Result<std::int64_t> count_legacy_sessions(const db::Pool& pool, const std::filesystem::path& home_dir) {
  auto state = load_startup_migration_state(home_dir);
  if (!state) return fail(state.error());
  auto ids = legacy_session_ids(pool);
  if (!ids) return fail(ids.error());
  if (!*state) return static_cast<std::int64_t>(ids->size());
  const auto& listed = (*state)->sessions;
  // A file may list only some sessions (a run limited to a project or a
  // session, an older version's run): the ones it does not list are still
  // to migrate.
  const auto pending = std::count_if(listed.begin(), listed.end(),
                                     [](const auto& entry) { return is_pending_entry(entry.second); });
  const auto unlisted =
      std::count_if(ids->begin(), ids->end(), [&](const std::string& id) { return !listed.contains(id); });
  return static_cast<std::int64_t>(pending + unlisted);
}

}  // namespace quaverlin::startup_migration
