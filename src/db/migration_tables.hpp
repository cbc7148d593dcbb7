#pragma once
// The tables a migrated legacy session moves into and the undo log of that
// move. The application's migrations and the migration tool both create
// them, whichever runs first, from these one definitions.

#include <string_view>

namespace quaverlin::db {

extern const std::string_view kCreateSessionsV2;
extern const std::string_view kCreateSessionsV2ProjectIndex;
extern const std::string_view kCreateSessionTransactionalState;
extern const std::string_view kCreateMigrationUndo;
extern const std::string_view kCreateMigrationUndoIndex;

}  // namespace quaverlin::db
