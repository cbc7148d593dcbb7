#pragma once
// The migration steps that repair rows rather than the schema. They run at
// every start inside the migrations, never fail (problems are logged or
// passed over) and find nothing to do once the data is in order. Each change
// is one statement under the write lock; the reads take no lock.

#include "db/handle.hpp"

namespace quaverlin::db {

// Gives every guest agent with an empty or blank CLI session id one: the
// deterministic id of its terminal key for Codex, a random UUID otherwise.
void backfill_guest_cli_session_ids(const DbHandle& db);

// Keeps one agent configuration per agent type (the oldest, then the smallest
// id), points sessions, guest agents and project defaults at it and deletes
// the others, so that agent types can be made unique.
void merge_duplicate_agent_configs(const DbHandle& db);

// Gives every Codex session and Codex guest agent whose CLI session id is not
// a UUID its deterministic id.
void repair_codex_cli_session_ids(const DbHandle& db);

}  // namespace quaverlin::db
