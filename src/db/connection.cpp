/*
 * Runs SQL on one SQLite handle, with prepared statements reused by their text. execute and
 * for_each_row take the same path: prepare lends a statement as a Borrowed, bind_params attaches
 * the values, and the step loop runs until the rows end, an error comes or the handler stops.
 * Meanwhile the update hook gathers the watched rows touched in rows_changed_, and AfterStatement
 * reports them once no transaction is open. The handle is opened without SQLite's own mutex, so a
 * Connection must be used by one thread at a time.
 */
#include "db/connection.hpp"

#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/rows_version.hpp"

namespace quaverlin::db {

AppError sqlite_error(sqlite3* db) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  return AppError::database(message != nullptr ? message : "unknown SQLite error");
}

struct Connection::CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

// A prepared statement lent to one call: on return it is reset with its
// bindings cleared (the bound views die with the call) and given back to the
// cache, or finalised when it was prepared outside the cache.
class Connection::Borrowed {
 public:
  Borrowed(sqlite3_stmt* stmt, CachedStatement* cached) : stmt_(stmt), cached_(cached) {}
  Borrowed(Borrowed&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)), cached_(other.cached_) {}
  Borrowed& operator=(Borrowed&&) = delete;
  ~Borrowed() {
    if (stmt_ == nullptr) return;
    if (cached_ == nullptr) {
      sqlite3_finalize(stmt_);
      return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cached_->in_use = false;
  }
  [[nodiscard]] sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  CachedStatement* cached_;
};

// Once a statement is done and no transaction is open any more, a change
// it made (or the transaction it ended made) to watched rows is committed,
// or rolled back.
class Connection::AfterStatement {
 public:
  explicit AfterStatement(Connection& conn) : conn_(conn) {}
  AfterStatement(const AfterStatement&) = delete;
  AfterStatement& operator=(const AfterStatement&) = delete;
  ~AfterStatement() {
    // Autocommit is off between BEGIN and COMMIT, so the bits gather over the statements: BEGIN,
    // two updates and COMMIT give one report, after the COMMIT.
    if (conn_.rows_changed_ != 0 && sqlite3_get_autocommit(conn_.db_) != 0) {
      note_rows_committed(std::exchange(conn_.rows_changed_, 0));
    }
  }

 private:
  Connection& conn_;
};

namespace {

Result<void> bind_params(sqlite3* db, sqlite3_stmt* stmt, Params params) {
  const int expected = sqlite3_bind_parameter_count(stmt);
  // SQLite would read a parameter left unbound as NULL, so a wrong count is made an error here
  // instead.
  if (static_cast<std::size_t>(expected) != params.size()) {
    return fail(AppError::database(
        fmt::format("statement expects {} parameters, {} given", expected, params.size())));
  }
  int index = 1;
  for (const Param& p : params) {
    int rc = SQLITE_OK;
    const auto& v = p.value();
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, index, *i);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, index, *d);
    } else if (const auto* s = std::get_if<std::string_view>(&v)) {
      // A null data pointer would bind NULL; an empty text must stay text.
      rc = sqlite3_bind_text64(stmt, index, s->empty() ? "" : s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<Param::BlobView>(&v)) {
      // An empty span may hold a null pointer, which would bind NULL; a zero-length zeroblob stays
      // an empty blob.
      rc = b->bytes.empty() ? sqlite3_bind_zeroblob(stmt, index, 0)
                            : sqlite3_bind_blob64(stmt, index, b->bytes.data(), b->bytes.size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) return fail(sqlite_error(db));
    ++index;
  }
  return {};
}

}  // namespace

Connection::Connection(sqlite3* db, const ConnectionOptions& options)
    : db_(db), options_(options), opened_at_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  clear_cache();
  sqlite3_close_v2(db_);
}

// To be called only while no statement is lent out: a Borrowed would be left with a finalised
// statement and a dangling cache entry.
void Connection::clear_cache() {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached->stmt);
  cache_.clear();
}

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& file,
                                                     const ConnectionOptions& options) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
    // The message belongs to the handle, so it is read before the close. A failed open usually
    // still leaves a handle that must be closed.
    AppError error = sqlite_error(raw);
    sqlite3_close_v2(raw);
    return fail(std::move(error));
  }
  std::unique_ptr<Connection> conn(new Connection(raw, options));
  // The hook keeps a bare pointer to the Connection, which holds because the object lives on the
  // heap, cannot be copied and closes the handle in its destructor.
  sqlite3_update_hook(
      raw,
      [](void* self, int, const char*, const char* table, sqlite3_int64) {
        static_cast<Connection*>(self)->rows_changed_ |= watched_rows_of(table);
      },
      conn.get());
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
  for (std::string_view pragma :
       {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
    auto done = conn->execute(pragma);
    if (!done) return fail(done.error());
  }
  return conn;
}

Result<Connection::Borrowed> Connection::prepare(std::string_view sql) {
  auto found = cache_.find(sql);
  if (found != cache_.end() && !found->second->in_use) {
    found->second->in_use = true;
    return Borrowed(found->second->stmt, found->second.get());
  }
  sqlite3_stmt* stmt = nullptr;
  const bool cacheable = found == cache_.end();
  const unsigned flags = cacheable ? SQLITE_PREPARE_PERSISTENT : 0;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr) != SQLITE_OK) {
    return fail(sqlite_error(db_));
  }
  if (stmt == nullptr) return fail(AppError::database("empty statement"));
  // A statement already lent out (a query run from inside another's row
  // handler) gets a private copy that is finalised after use.
  if (!cacheable) return Borrowed(stmt, nullptr);
  // The limit is soft. With 256 entries and none lent, a new text empties the cache and becomes
  // its one entry; with one lent, nothing is finalised and the cache grows to 257.
  if (cache_.size() >= options_.statement_cache_size) {
    bool any_in_use = false;
    for (auto& [text, cached] : cache_) any_in_use = any_in_use || cached->in_use;
    if (!any_in_use) clear_cache();
  }
  auto cached = std::make_unique<CachedStatement>();
  cached->stmt = stmt;
  cached->in_use = true;
  CachedStatement* raw = cached.get();
  cache_.emplace(std::string(sql), std::move(cached));
  return Borrowed(stmt, raw);
}

Result<std::int64_t> Connection::execute(std::string_view sql, Params params) {
  // Declared before the statement so that it is destroyed after it: the reset of the statement
  // comes first and ends its implicit transaction, and only then are changes reported.
  AfterStatement after(*this);
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto bound = bind_params(db_, stmt->get(), params); !bound) return fail(bound.error());
  for (;;) {
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(sqlite_error(db_));
  }
  // Counts only rows the statement changed directly, not those removed by a cascade: deleting one
  // project with three environments gives 1.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Result<void> Connection::execute_script(std::string_view sql) {
  AfterStatement after(*this);
  // sqlite3_exec needs a terminated string, which a view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string reason = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return fail(AppError::database(std::move(reason)));
  }
  return {};
}

Result<void> Connection::for_each_row(std::string_view sql, Params params,
                                      const std::function<bool(Row&)>& on_row) {
  AfterStatement after(*this);
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto bound = bind_params(db_, stmt->get(), params); !bound) return fail(bound.error());
  std::optional<Row> row;
  for (;;) {
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(sqlite_error(db_));
    if (!row) row.emplace(stmt->get());
    const bool more = on_row(*row);
    // Checked before the handler's answer, so that a handler that stops after its first row, as in
    // fetch_optional, still reports a column that failed to read.
    if (row->failure()) return fail(AppError::database(*row->failure()));
    if (!more) break;
  }
  return {};
}

}  // namespace quaverlin::db
