#pragma once
// The database steps of start-up: the data folder, the pool over
// `quaverlin.db`, the base schema, the migrations and the device id.

#include <filesystem>
#include <string_view>

#include "db/handle.hpp"
#include "error/app_error.hpp"

namespace quaverlin::db {

inline constexpr std::string_view kDatabaseFileName = "quaverlin.db";

// Creates the data folder when missing (owner-only), creates `quaverlin.db`
// in it when missing (owner-only) and opens the pool with the connection
// settings: WAL, synchronous NORMAL, 30-second busy time-out, foreign keys,
// 2 to 25 connections. Fails with the config error "Failed to create data
// dir: ..." or the database error of the pool.
Result<DbHandle> open_database(const std::filesystem::path& data_dir);

// Lays down the base schema under the write lock, then runs the migrations.
Result<void> migrate_database(const DbHandle& db);

// The whole database part of start-up: open_database, migrate_database, then
// this device's id (a failure there only warns; the id is made when it is
// first asked for). The returned handle is ready to be published in the
// application state's DbSlot.
Result<DbHandle> initialize_database(const std::filesystem::path& data_dir);

}  // namespace quaverlin::db
