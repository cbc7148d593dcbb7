#pragma once
// The database handle (the pool with the one write lock) and the slot of the
// application state that publishes it once start-up has migrated the file.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>

#include "db/pool.hpp"
#include "db/write_lock.hpp"
#include "error/app_error.hpp"
#include "platform/port_claims.hpp"

namespace quaverlin::db {

// Copies share the same pool and the same lock. With `machine_ports`, the
// session ports handed out also skip ports that a program on this machine
// listens on or that another instance of the program claimed; without it
// (a database of its own, as in tests) only the table counts.
struct DbHandle {
  std::shared_ptr<Pool> pool;
  std::shared_ptr<WriteLock> write_lock;
  std::shared_ptr<platform::PortClaims> machine_ports;
};

// The write lock held, with the pool to run the writes on (take the
// connection after the lock, as execute_write does).
struct WriteAccess {
  WriteGuard guard;
  const Pool& pool;
};

// Waits (first come, first served, no time limit) for the write lock.
WriteAccess acquire_db_write_lock(const DbHandle& db);
WriteGuard lock_db_writes(const DbHandle& db);
// As lock_db_writes, but gives up, never having held the lock, when `stop` is requested.
std::optional<WriteGuard> lock_db_writes(const DbHandle& db, std::stop_token stop);

// One writing statement under the write lock; the number of changed rows.
//
// Writers take the lock first and a pooled connection second. Waiting writers
// then hold no connection, so the writer can always get one, and it gets the
// connection the previous writer just gave back, whose page cache already
// holds that writer's changes.
Result<std::int64_t> execute_write(const DbHandle& db, std::string_view sql, Params params);
inline Result<std::int64_t> execute_write(const DbHandle& db, std::string_view sql,
                                          std::initializer_list<Param> params) {
  return execute_write(db, sql, Params(params.begin(), params.size()));
}

// The `db` slot of the application state: empty until start-up publishes the
// handle, then holding that one handle until the process ends.
class DbSlot {
 public:
  void publish(DbHandle handle);
  // The handle, or the internal error "Database not initialized" while the slot is empty.
  [[nodiscard]] Result<DbHandle> get() const;
  // The handle, or nothing: for background work that skips while the slot is empty.
  [[nodiscard]] std::optional<DbHandle> try_get() const;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<DbHandle> handle_;
};

inline constexpr std::string_view kDatabaseNotInitialized = "Database not initialized";

}  // namespace quaverlin::db
