#pragma once
// The move of a migrated session's rows out of the legacy tables into
// `sessions_v2` and `session_transactional_state_v2`, with a JSON snapshot
// of every legacy row in the undo log `migration_undo`, and the way back.
// Columns that an older legacy table lacks read as null in the snapshot and
// are left out when rows are put back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "error/app_error.hpp"

namespace quaverlin::migration {

Result<void> ensure_migration_tables(const db::Pool& pool);

struct LegacySplitCounts {
  std::uint64_t checkpoints = 0;
  std::uint64_t shadow_ops = 0;
  std::uint64_t base_merge_log = 0;
  std::uint64_t guest_agents = 0;
};

// One transaction: the five undo rows (and the session's line tips, when
// given), the two v2 rows, the legacy rows deleted. A session already split
// only gets its optional values refreshed.
Result<LegacySplitCounts> commit_migrated_session_rows(const db::Pool& pool, const std::string& legacy_session_id,
                                                       const std::string& short_sid,
                                                       const std::optional<std::string>& cli_session_id,
                                                       const std::optional<std::string>& current_checkpoint_id,
                                                       const std::optional<std::string>& last_published_checkpoint_id,
                                                       std::string_view line_tips = {});

// Rebuilds the legacy `sessions` row from its snapshot on the caller's transaction.
Result<void> restore_legacy_session_row(db::Connection& conn, std::string_view row_data);

struct UndoRestoreCounts {
  std::uint64_t sessions = 0;
  std::uint64_t checkpoints = 0;
  std::uint64_t shadow_ops = 0;
  std::uint64_t base_merge_logs = 0;
  std::uint64_t guest_agents = 0;
};

// Puts the session's legacy rows back, deletes its v2 row and its undo rows;
// one transaction. Warnings (unknown undo tables) go to `warnings`.
Result<UndoRestoreCounts> restore_legacy_rows_from_undo(const db::Pool& pool, const std::string& short_sid,
                                                        std::ostream& warnings);

// The number of elements of a JSON array text, else 0.
std::uint64_t count_json_array_items(std::string_view text);

}  // namespace quaverlin::migration
