#pragma once
// Counts that move on whenever any connection of this program commits a
// change to some rows: whoever keeps something derived from those rows in
// memory reads them again once the count has moved. A change rolled back
// moves them too, which only costs a needless reread.

#include <cstdint>

namespace quaverlin::db {

enum class WatchedRows : unsigned {
  projects = 1,       // the `projects` table (and the tables a migration rebuilds it from)
  session_state = 2,  // `session_transactional_state_v2`
};

[[nodiscard]] std::uint64_t rows_version(WatchedRows rows);

// The rows a change to `table` touches (0 when none is watched), and the
// note the connections make after committing changes to those in `mask`.
[[nodiscard]] unsigned watched_rows_of(const char* table);
void note_rows_committed(unsigned mask);

}  // namespace quaverlin::db
