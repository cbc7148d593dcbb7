#include "db/transaction.hpp"

#include "logging/logger.hpp"

namespace quaverlin::db {

Result<Transaction> Transaction::begin(const Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  if (auto begun = (*conn)->execute("BEGIN IMMEDIATE"); !begun) return fail(begun.error());
  return Transaction(std::move(*conn));
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::move(other.conn_)), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (!open_) return fail(AppError::database("transaction already finished"));
  auto done = conn_->execute("COMMIT");
  if (!done) {
    rollback();
    return fail(done.error());
  }
  open_ = false;
  return {};
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  // Nobody is left to hand the failure to (this runs from the destructor too);
  // it is logged, as the connection may still hold the transaction.
  if (auto undone = conn_->execute("ROLLBACK"); !undone) {
    logging::logger("quaverlin_lib::db")->warn("Failed to roll back a transaction: {}", undone.error().text());
  }
}

}  // namespace quaverlin::db
