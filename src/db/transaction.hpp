#pragma once
// A writing transaction on one pooled connection. Begun IMMEDIATE, so the
// file's write lock is taken at the start and another process's writer (the
// migration tool) is waited for up front rather than failing half way. An
// unfinished transaction is rolled back when it is destroyed.

#include "db/pool.hpp"
#include "error/app_error.hpp"

namespace quaverlin::db {

class [[nodiscard]] Transaction {
 public:
  static Result<Transaction> begin(const Pool& pool);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();
  // Rolls back now; a failure is ignored (destroying the connection's
  // transaction state is all that is left to do).
  void rollback();

  Connection& connection() { return *conn_; }
  Connection* operator->() { return &*conn_; }

 private:
  explicit Transaction(PooledConnection conn) : conn_(std::move(conn)) {}
  PooledConnection conn_;
  bool open_ = true;
};

}  // namespace quaverlin::db
