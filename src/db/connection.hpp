#pragma once
// One SQLite connection with its cache of prepared statements, the values bound
// to statements and the reading of result rows by column name.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "db/row.hpp"
#include "error/app_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quaverlin::db {

// A value bound to a `?` of a statement. An empty optional binds NULL. Views
// are kept, not copied: a Param lives only as long as the call it is passed to.
class Param {
 public:
  struct BlobView {
    std::span<const std::uint8_t> bytes;
  };
  using Value = std::variant<std::monostate, std::int64_t, double, std::string_view, BlobView>;

  Param(std::nullopt_t) {}
  Param(std::string_view v) : value_(v) {}
  Param(const std::string& v) : value_(std::string_view(v)) {}
  Param(const char* v) : value_(std::string_view(v)) {}
  template <std::integral I>
  Param(I v) : value_(static_cast<std::int64_t>(v)) {}
  Param(double v) : value_(v) {}
  Param(const Bytes& v) : value_(BlobView{v}) {}
  Param(BlobView v) : value_(v) {}
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }

  [[nodiscard]] const Value& value() const { return value_; }

 private:
  Value value_;
};

using Params = std::span<const Param>;

// The database error of a failed SQLite call on `db`: "Database error: " and SQLite's message.
AppError sqlite_error(sqlite3* db);

struct ConnectionOptions {
  std::chrono::milliseconds busy_timeout{30'000};
  // Statements kept prepared; past this the cache starts again empty.
  std::size_t statement_cache_size = 256;
};

class Connection {
 public:
  // Opens (creating when missing) the database file read-write and applies the
  // connection settings: WAL journal, synchronous NORMAL, the busy time-out and
  // enforced foreign keys.
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& file,
                                                  const ConnectionOptions& options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement to its end and returns the number of rows it changed.
  Result<std::int64_t> execute(std::string_view sql, Params params = {});
  Result<std::int64_t> execute(std::string_view sql, std::initializer_list<Param> params) {
    return execute(sql, Params(params.begin(), params.size()));
  }
  // Runs a script of several statements without parameters.
  Result<void> execute_script(std::string_view sql);
  // Runs one statement and hands each result row to `on_row` until it returns
  // false; a reading failure recorded in the Row ends the query with that error.
  Result<void> for_each_row(std::string_view sql, Params params, const std::function<bool(Row&)>& on_row);

  [[nodiscard]] sqlite3* raw() const { return db_; }
  [[nodiscard]] std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

 private:
  struct CachedStatement;
  class Borrowed;
  class AfterStatement;
  Connection(sqlite3* db, const ConnectionOptions& options);
  Result<Borrowed> prepare(std::string_view sql);
  void clear_cache();

  // Looked up by the statement's text without copying it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  sqlite3* db_;
  // The watched rows (db/rows_version.hpp) changed since this connection's
  // last commit.
  unsigned rows_changed_ = 0;
  ConnectionOptions options_;
  std::chrono::steady_clock::time_point opened_at_;
  std::unordered_map<std::string, std::unique_ptr<CachedStatement>, TextHash, std::equal_to<>> cache_;
};

// The outcome of a write whose count of changed rows the caller has no use for.
inline Result<void> ignore_count(Result<std::int64_t> done) {
  if (!done) return fail(done.error());
  return {};
}

// Rows read by a map that can fail on its own: every row, or the first
// failure of a row or of the query.
template <class T>
Result<std::vector<T>> every_row(Result<std::vector<Result<T>>> read) {
  if (!read) return fail(read.error());
  std::vector<T> out;
  out.reserve(read->size());
  for (auto& row : *read) {
    if (!row) return fail(row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

// Reading helpers shared by the pool and by code holding one connection.
template <class Map>
using RowOf = std::invoke_result_t<Map, Row&>;

template <class Map>
Result<std::vector<RowOf<Map>>> fetch_all(Connection& conn, std::string_view sql, Params params, Map&& map) {
  std::vector<RowOf<Map>> out;
  auto done = conn.for_each_row(sql, params, [&](Row& row) {
    out.push_back(map(row));
    return true;
  });
  if (!done) return fail(done.error());
  return out;
}

// As fetch_all, except that a row that does not read is left out instead of
// ending the query: `on_unreadable(row, failure)` gets it first, and may
// read in it what does read (its id, to name it; a failure of that read is
// forgotten too).
template <class Map, class OnUnreadable>
Result<std::vector<RowOf<Map>>> fetch_readable(Connection& conn, std::string_view sql, Params params, Map&& map,
                                               OnUnreadable&& on_unreadable) {
  std::vector<RowOf<Map>> out;
  auto done = conn.for_each_row(sql, params, [&](Row& row) {
    auto mapped = map(row);
    if (auto failure = row.take_failure()) {
      on_unreadable(row, *failure);
      (void)row.take_failure();
    } else {
      out.push_back(std::move(mapped));
    }
    return true;
  });
  if (!done) return fail(done.error());
  return out;
}

// The first row only (statements that give at most one row).
template <class Map>
Result<std::optional<RowOf<Map>>> fetch_optional(Connection& conn, std::string_view sql, Params params, Map&& map) {
  std::optional<RowOf<Map>> out;
  auto done = conn.for_each_row(sql, params, [&](Row& row) {
    out.emplace(map(row));
    return false;
  });
  if (!done) return fail(done.error());
  return out;
}

template <class Map>
Result<std::vector<RowOf<Map>>> fetch_all(Connection& conn, std::string_view sql, std::initializer_list<Param> params,
                                          Map&& map) {
  return fetch_all(conn, sql, Params(params.begin(), params.size()), std::forward<Map>(map));
}

template <class Map>
Result<std::optional<RowOf<Map>>> fetch_optional(Connection& conn, std::string_view sql,
                                                 std::initializer_list<Param> params, Map&& map) {
  return fetch_optional(conn, sql, Params(params.begin(), params.size()), std::forward<Map>(map));
}

}  // namespace quaverlin::db
