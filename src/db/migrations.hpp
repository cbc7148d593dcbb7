#pragma once
// The schema migrations: they bring any database written by this or an
// earlier version to the one current shape, at every start. There is no
// version number; every step is idempotent (a create that skips what exists,
// an added column whose "duplicate column" failure is ignored, a rebuild or
// data change guarded by a probe of the current shape, a conditional drop).

#include "db/handle.hpp"
#include "error/app_error.hpp"

namespace quaverlin::db {

// Runs every step in order. The only failures passed over are those that
// mean a step's work is already there ("duplicate column name", "already
// exists") and residual duplicate agent configurations blocking their unique
// index (logged). Any other failure ends the migrations with a database error
// naming the step, so start-up never reports success on a half-migrated
// schema.
Result<void> run_migrations(const DbHandle& db);

}  // namespace quaverlin::db
