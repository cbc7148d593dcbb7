#pragma once
// The schema migrations: they bring any database written by this or an
// earlier version to the one current shape, at every start. There is no
// version number; every step is idempotent (a create that skips what exists,
// an added column whose "duplicate column" failure is ignored, a rebuild or
// data change guarded by a probe of the current shape, a conditional drop).

#include "db/handle.hpp"
#include "error/app_error.hpp"

namespace quaverlin::db {

// Runs every step in order. Only the two table rebuilds that older
// databases need (forge tokens keyed by id, guest agents without the legacy
// foreign key) can end it with an error; other failures are passed over.
Result<void> run_migrations(const DbHandle& db);

}  // namespace quaverlin::db
