#pragma once
// The rows of the sync backend's mirror table that a session of this
// device's own stands for. The migration converts such a session with its
// legacy rows, never a second time as one known only from the mirror, and
// the application does not count it twice.

#include <string>

#include "db/pool.hpp"
#include "error/app_error.hpp"

namespace quaverlin::migration_state {

// The SQL condition, over the mirror row `m`, that no legacy session of
// this database stands for it: none in the legacy `sessions` table, and
// none whose rows a migration moved into the undo log, matched by the
// backend id where the legacy rows hold one, else by branch, pull request,
// agent and organisation. Parenthesised; it names only the tables and
// columns this database has.
Result<std::string> mirror_row_without_local_session(const db::Pool& pool);

}  // namespace quaverlin::migration_state
