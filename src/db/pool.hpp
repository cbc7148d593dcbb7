#pragma once
// The connection pool of the database file.
//
// Connections are opened on demand up to a maximum and kept for reuse; a
// caller that finds every connection busy waits, first come first served,
// up to the acquire time-out. Connections idle too long or past their
// lifetime are closed instead of reused. Each connection keeps its own
// prepared statements, so a constant statement text is prepared once per
// connection.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "db/connection.hpp"
#include "error/app_error.hpp"

namespace quaverlin::db {

struct PoolOptions {
  std::size_t max_connections = 25;
  std::size_t min_connections = 2;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
  ConnectionOptions connection;
};

class Pool;

// A connection lent by the pool; it goes back to the pool when destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  friend class Pool;
  struct State;
  PooledConnection(std::shared_ptr<State> state, std::unique_ptr<Connection> conn)
      : state_(std::move(state)), conn_(std::move(conn)) {}
  void give_back();
  std::shared_ptr<State> state_;
  std::unique_ptr<Connection> conn_;
};

class Pool {
 public:
  // Opens the pool over `file` and its minimum number of connections.
  static Result<std::shared_ptr<Pool>> open(std::filesystem::path file, PoolOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A free connection, or the database error "pool timed out while waiting
  // for an open connection" after the acquire time-out.
  [[nodiscard]] Result<PooledConnection> acquire() const;

  [[nodiscard]] const std::filesystem::path& file() const;
  // Connections currently open (lent or idle).
  [[nodiscard]] std::size_t open_connections() const;

  // One statement on a pooled connection; the number of changed rows.
  Result<std::int64_t> execute(std::string_view sql, Params params = {}) const;
  Result<std::int64_t> execute(std::string_view sql, std::initializer_list<Param> params) const {
    return execute(sql, Params(params.begin(), params.size()));
  }
  Result<void> execute_script(std::string_view sql) const;

  template <class Map>
  Result<std::vector<RowOf<Map>>> fetch_all(std::string_view sql, Params params, Map&& map) const {
    auto conn = acquire();
    if (!conn) return fail(conn.error());
    return db::fetch_all(**conn, sql, params, std::forward<Map>(map));
  }
  template <class Map>
  Result<std::vector<RowOf<Map>>> fetch_all(std::string_view sql, std::initializer_list<Param> params,
                                            Map&& map) const {
    return fetch_all(sql, Params(params.begin(), params.size()), std::forward<Map>(map));
  }
  template <class Map>
  Result<std::optional<RowOf<Map>>> fetch_optional(std::string_view sql, Params params, Map&& map) const {
    auto conn = acquire();
    if (!conn) return fail(conn.error());
    return db::fetch_optional(**conn, sql, params, std::forward<Map>(map));
  }
  template <class Map>
  Result<std::optional<RowOf<Map>>> fetch_optional(std::string_view sql, std::initializer_list<Param> params,
                                                   Map&& map) const {
    return fetch_optional(sql, Params(params.begin(), params.size()), std::forward<Map>(map));
  }

 private:
  explicit Pool(std::shared_ptr<PooledConnection::State> state) : state_(std::move(state)) {}
  std::shared_ptr<PooledConnection::State> state_;
};

}  // namespace quaverlin::db
