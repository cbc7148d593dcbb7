/*
 * Hands out the write lock, runs single writes under it, and guards the published handle with a
 * mutex of its own.
 */
#include "db/handle.hpp"

#include <mutex>

namespace quaverlin::db {

WriteAccess acquire_db_write_lock(const DbHandle& db) { return WriteAccess{db.write_lock->lock(), *db.pool}; }

WriteGuard lock_db_writes(const DbHandle& db) { return db.write_lock->lock(); }

std::optional<WriteGuard> lock_db_writes(const DbHandle& db, std::stop_token stop) {
  return db.write_lock->lock(std::move(stop));
}

// The connection is declared after the guard and so goes back to the pool before the lock is
// released, ready for the next writer.
Result<std::int64_t> execute_write(const DbHandle& db, std::string_view sql, Params params) {
  WriteGuard guard = db.write_lock->lock();
  auto conn = db.pool->acquire();
  if (!conn) return fail(conn.error());
  return (*conn)->execute(sql, params);
}

void DbSlot::publish(DbHandle handle) {
  std::unique_lock lk(mutex_);
  handle_ = std::move(handle);
}

// Returns a copy that shares ownership, so it stays usable after the mutex is released.
Result<DbHandle> DbSlot::get() const {
  std::shared_lock lk(mutex_);
  if (!handle_) return fail(AppError::internal(std::string(kDatabaseNotInitialized)));
  return *handle_;
}

std::optional<DbHandle> DbSlot::try_get() const {
  std::shared_lock lk(mutex_);
  return handle_;
}

}  // namespace quaverlin::db
