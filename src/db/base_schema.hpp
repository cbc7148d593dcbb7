#pragma once
// The oldest tables of the database, laid down at every start before the
// migrations. Every statement is conditional (IF NOT EXISTS), so running the
// script on an existing database changes nothing: existing tables keep their
// shape, whatever it is, and only the migrations change them.

#include <string_view>

#include "db/handle.hpp"
#include "error/app_error.hpp"

namespace quaverlin::db {

// Eight CREATE TABLE and six CREATE INDEX statements, one script.
extern const std::string_view kBaseSchemaScript;

// Runs the script as one multi-statement execution under the write lock.
Result<void> apply_base_schema(const DbHandle& db);

}  // namespace quaverlin::db
