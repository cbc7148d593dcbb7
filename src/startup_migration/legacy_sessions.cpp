#include "startup_migration/legacy_sessions.hpp"

#include <algorithm>

#include "migration_state/mirror_rows.hpp"
#include "startup_migration/migration_state_file.hpp"

namespace quaverlin::startup_migration {
namespace {

// A session is legacy when the tool would take it up: not deleted, not an
// OpenCode session, not a branch that is its own base, every real
// checkpoint with a base, and one of the three shapes the tool migrates.
constexpr std::string_view kLegacySessionCountSql = R"sql(
SELECT COUNT(*) FROM sessions s JOIN projects p ON p.id = s.project_id
    WHERE s.deleted_at IS NULL
      AND COALESCE(s.agent_type, '') <> 'opencode'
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
)sql";

// A mirror row counts when no local session (deleted ones included, and
// ones a migration split already) stands for it.
constexpr std::string_view kMirrorCountSql = R"sql(
SELECT COUNT(*) FROM convex_session_mirror m
     JOIN projects p ON p.convex_project_id = m.canonical_project_id AND p.org_id = m.org_id
    WHERE COALESCE(m.agent_type, '') <> 'opencode'
      AND )sql";

}  // namespace

Result<std::int64_t> count_legacy_session_rows(const db::Pool& pool) {
  auto unmatched = migration_state::mirror_row_without_local_session(pool);
  if (!unmatched) return fail(unmatched.error());
  const std::string sql = "SELECT (" + std::string(kLegacySessionCountSql) + ") + (" + std::string(kMirrorCountSql) +
                          *unmatched + ") AS legacy_count";
  auto row = pool.fetch_optional(sql, {}, [](db::Row& r) { return r.int64("legacy_count"); });
  if (!row) return fail(row.error());
  return row->value_or(0);
}

Result<std::int64_t> count_legacy_sessions(const db::Pool& pool, const std::filesystem::path& home_dir) {
  auto state = load_startup_migration_state(home_dir);
  if (!state) return fail(state.error());
  if (*state && !(*state)->sessions.empty()) {
    return static_cast<std::int64_t>(std::count_if((*state)->sessions.begin(), (*state)->sessions.end(),
                                                   [](const auto& entry) { return is_pending_entry(entry.second); }));
  }
  return count_legacy_session_rows(pool);
}

}  // namespace quaverlin::startup_migration
