// Start-up to a migrated database (a new file, and a file holding 1,000
// projects and 20,000 sessions); inserts from 8 threads through the access
// layer next to plain SQLite connections in WAL mode (also from one thread,
// for the layer's own cost); and listing the sessions of a project that has
// 20,000 of them, through the layer and with plain SQLite. Both sides open
// their connections before the timed loop, so each times the same work. The
// layer's inserts from 8 threads should stay within 2x of the plain ones.
// And the one UPDATE a session's domain switch stores, through the layer
// and with plain SQLite, on one session among those 21,000.
// Ratios (layer over plain SQLite) print at the end.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/ratio_reporter.hpp"
#include "db/cli_session_ids.hpp"
#include "db/handle.hpp"
#include "db/sessions.hpp"
#include "db/startup.hpp"
#include "time/clock.hpp"

namespace {

using namespace quaverlin;

// Inserts one thread makes in one benchmark iteration: with 8 threads an iteration adds 4,000
// rows.
constexpr int kInsertsPerThread = 500;

// Owns a fresh temporary directory and deletes it with its contents when it goes out of scope. It
// cannot be copied, since two owners would remove the same directory.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string; afterwards it holds the name of the directory made.
    std::string pattern = (std::filesystem::temp_directory_path() / "quaverlin-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    // The overload with an error code reports a failed removal there instead of throwing from a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Opens the database under `data_dir`, or prints the error and ends the program: a benchmark
// without its database has nothing to time.
db::DbHandle must_initialize(const std::filesystem::path& data_dir) {
  auto db = db::initialize_database(data_dir);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().display().c_str());
    std::abort();
  }
  return *db;
}

// Ends the program on a failed statement, so that no timing covers work that was not done. The
// count in a successful result is ignored.
void must(const Result<std::int64_t>& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    std::abort();
  }
}

void BM_StartupNewFile(benchmark::State& state) {
  for (auto _ : state) {
    // Making and removing the directory stay outside the clock. The directory sits behind a
    // pointer so that reset() can delete it here, while timing is paused, and not at the end of
    // the loop body.
    state.PauseTiming();
    auto dir = std::make_unique<ScratchDir>();
    state.ResumeTiming();
    // The returned handle is a temporary that dies at the end of this statement, so its
    // destruction is timed too and comes before the directory is removed.
    benchmark::DoNotOptimize(must_initialize(dir->path() / "data"));
    state.PauseTiming();
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupNewFile)->Unit(benchmark::kMillisecond);

// 1,000 projects with 20 sessions each, half of them Codex sessions (which
// the start-up repair of CLI session ids reads every time).
void populate(const db::DbHandle& db) {
  auto conn = db.pool->acquire();
  if (!conn) std::abort();
  // All rows go into one transaction, which saves a commit for each of the 21,000 project and
  // session inserts. A transaction belongs to its connection, so every statement up to COMMIT uses
  // this same `conn`.
  must((*conn)->execute("BEGIN"));
  must((*conn)->execute("INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
                        "VALUES ('codex', 'Codex', 'codex', '/c', 't', 't'), "
                        "('claude', 'Claude', 'claude-code', '/c', 't', 't')"));
  for (int p = 0; p < 1000; ++p) {
    const std::string project = "project-" + std::to_string(p);
    must((*conn)->execute("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES (?, ?, ?, 't', 't')",
                          {project, project, "/work/" + project}));
    for (int s = 0; s < 20; ++s) {
      const std::string id = project + "-session-" + std::to_string(s);
      // Even numbers are Codex sessions: 10 of each project's 20, 10,000 in all. Only these get a
      // CLI session id; the Claude ones pass an empty optional.
      const bool codex = s % 2 == 0;
      const auto cli = codex ? db::agent_cli_session_uuid("codex", db::derive_short_sid(id)) : std::nullopt;
      must((*conn)->execute(
          "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, cli_session_id, title, "
          "branch_name, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 't', 't')",
          {id, project, codex ? "codex" : "claude", codex ? "codex" : "claude-code", cli, "A session title",
           "quaverlin/" + id}));
    }
  }
  must((*conn)->execute("COMMIT"));
}

void BM_StartupPopulatedFile(benchmark::State& state) {
  ScratchDir dir;
  const auto data_dir = dir.path() / "data";
  // The first start creates and fills the file before timing. The loop then opens that same file
  // again and again, so it times a start on existing data, not the creation of the tables.
  populate(must_initialize(data_dir));
  for (auto _ : state) benchmark::DoNotOptimize(must_initialize(data_dir));
}
BENCHMARK(BM_StartupPopulatedFile)->Unit(benchmark::kMillisecond);

// Both insert benchmarks use this table and the statement below, so they differ only in the way a
// row reaches SQLite.
constexpr std::string_view kCreateRows = "CREATE TABLE bench_rows (id TEXT PRIMARY KEY, n INTEGER, payload TEXT)";
constexpr std::string_view kInsertRow = "INSERT INTO bench_rows (id, n, payload) VALUES (?, ?, ?)";
const std::string kPayload(200, 'x');

// Runs `body(t)` for t from 0 to count - 1, each on a new thread, and returns once all have
// finished. Because of the joins, a body may capture the caller's locals by reference. Starting
// and joining the threads is part of the time measured by the callers.
template <class Body>
void run_threads(int count, Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) threads.emplace_back(body, t);
  for (auto& thread : threads) thread.join();
}

void BM_InsertsThroughTheLayer(benchmark::State& state) {
  ScratchDir dir;
  const auto db = must_initialize(dir.path() / "data");
  must(db.pool->execute(kCreateRows));
  // Shared by all threads and kept across iterations, so each row gets a new id. A repeated one
  // would break the primary key and end the program in must(). The table keeps growing while the
  // loop runs.
  std::atomic<std::int64_t> next{0};
  for (auto _ : state) {
    run_threads(static_cast<int>(state.range(0)), [&](int) {
      for (int i = 0; i < kInsertsPerThread; ++i) {
        const std::int64_t n = next.fetch_add(1);
        must(db::execute_write(db, kInsertRow, {"row-" + std::to_string(n), n, kPayload}));
      }
    });
  }
  // Iterations times threads times 500: 3 iterations with 8 threads count as 12,000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0) * kInsertsPerThread);
}
// Wall-clock time is what counts here: the inserts run on other threads while the benchmark's own
// thread waits in join and uses hardly any CPU.
BENCHMARK(BM_InsertsThroughTheLayer)->Unit(benchmark::kMillisecond)->UseRealTime()->Arg(1)->Arg(8);

// NOMUTEX leaves out SQLite's lock around the connection, so two threads must not use one
// connection at the same time.
sqlite3* open_plain(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    std::abort();
  }
  sqlite3_busy_timeout(db, 30'000);
  // In WAL mode, NORMAL syncs at checkpoints rather than at every commit, which makes small
  // transactions much cheaper than with FULL.
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
  return db;
}

// Plain SQLite: a connection per thread with the same settings, opened and
// prepared before timing as the layer's pool is, each insert its own
// transaction, writers ordered by SQLite's busy handler.
void BM_InsertsPlainSqliteWal(benchmark::State& state) {
  ScratchDir dir;
  const auto file = dir.path() / "plain.db";
  const int threads = static_cast<int>(state.range(0));
  sqlite3* setup = open_plain(file);
  // The table must exist before the worker connections prepare their INSERT, because preparing a
  // statement looks up its table.
  if (sqlite3_exec(setup, std::string(kCreateRows).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_close(setup);
  // One slot per thread: the main thread opens, prepares and closes it, and during the loop only
  // thread t touches slot t, as NOMUTEX requires.
  struct Connection {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
  };
  std::vector<Connection> connections(static_cast<std::size_t>(threads));
  for (auto& c : connections) {
    c.db = open_plain(file);
    if (sqlite3_prepare_v2(c.db, kInsertRow.data(), static_cast<int>(kInsertRow.size()), &c.insert, nullptr) !=
        SQLITE_OK) {
      std::abort();
    }
  }
  std::atomic<std::int64_t> next{0};
  for (auto _ : state) {
    run_threads(threads, [&](int t) {
      sqlite3_stmt* stmt = connections[static_cast<std::size_t>(t)].insert;
      for (int i = 0; i < kInsertsPerThread; ++i) {
        const std::int64_t n = next.fetch_add(1);
        const std::string id = "row-" + std::to_string(n);
        // SQLITE_STATIC makes SQLite keep the pointer without copying the text. `id` therefore has
        // to live until the step is done; the next round binds a new one before it steps again.
        sqlite3_bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, n);
        sqlite3_bind_text(stmt, 3, kPayload.c_str(), static_cast<int>(kPayload.size()), SQLITE_STATIC);
        // No BEGIN was issued, so each step commits its own row. A writer that cannot get the lock
        // within the busy timeout ends the program here.
        if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
        // Makes the statement ready to be bound and run again.
        sqlite3_reset(stmt);
      }
    });
  }
  for (auto& c : connections) {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    sqlite3_finalize(c.insert);
    sqlite3_close(c.db);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * kInsertsPerThread);
}
BENCHMARK(BM_InsertsPlainSqliteWal)->Unit(benchmark::kMillisecond)->UseRealTime()->Arg(1)->Arg(8);

// One project with 20,000 open sessions among 1,000 projects of 20 each.
constexpr int kBigProjectSessions = 20'000;
// The fixture's inserts leave status and deleted_at to their defaults, and the callers check that
// all 20,000 rows pass this filter.
constexpr std::string_view kListSessionRows =
    "SELECT id, title, branch_name, agent_type, created_at FROM sessions_v2 "
    "WHERE project_id = ? AND status != 'closed' AND deleted_at IS NULL ORDER BY created_at ASC";
// The same filter and order with a single column, so the two listings differ in how much is read
// per row.
constexpr std::string_view kListSessionIds =
    "SELECT id FROM sessions_v2 WHERE project_id = ? AND status != 'closed' AND deleted_at IS NULL "
    "ORDER BY created_at ASC";

// The members follow the column order of kListSessionRows, which the plain reader relies on.
struct ListedSession {
  std::string id;
  std::string title;
  std::string branch_name;
  std::string agent_type;
  std::string created_at;
};

// The database that the listing and domain benchmarks share: the rows of populate() plus one big
// project, 40,000 sessions in 1,001 projects. Layer and plain SQLite thus read the same file.
class ReadFixture {
 public:
  ReadFixture() : db_(must_initialize(dir_.path() / "data")) {
    populate(db_);
    auto conn = db_.pool->acquire();
    if (!conn) std::abort();
    must((*conn)->execute("BEGIN"));
    must((*conn)->execute("INSERT INTO projects (id, name, path, created_at, updated_at) "
                          "VALUES ('big', 'big', '/work/big', 't', 't')"));
    for (int s = 0; s < kBigProjectSessions; ++s) {
      const std::string id = "big-session-" + std::to_string(s);
      char created[32];
      // Zero-padding makes text order equal number order, as ORDER BY created_at compares strings:
      // 9 becomes 00000009 and sorts before 00000010, while a bare 10 would sort before 9.
      std::snprintf(created, sizeof created, "2026-01-01T00:%08d", s);
      must((*conn)->execute(
          "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, title, branch_name, created_at, "
          "updated_at) VALUES (?, 'big', 'claude', 'claude-code', ?, ?, ?, 't')",
          {id, "A session title", "quaverlin/" + id, std::string(created)}));
    }
    must((*conn)->execute("COMMIT"));
  }
  [[nodiscard]] const db::DbHandle& db() const { return db_; }
  [[nodiscard]] std::filesystem::path file() const { return dir_.path() / "data" / db::kDatabaseFileName; }

 private:
  // Declared before `db_` because the constructor needs the path to open the database. Members are
  // destroyed in reverse, so the handle goes before the directory is deleted.
  ScratchDir dir_;
  db::DbHandle db_;
};

// Built on the first call and kept until the program exits. The benchmarks call it before their
// loops, so the slow filling is not timed.
ReadFixture& read_fixture() {
  static ReadFixture fixture;
  return fixture;
}

std::string column_text(sqlite3_stmt* stmt, int column) {
  // The text is fetched before its length, so that the byte count belongs to the UTF-8 form. The
  // result is a copy, since SQLite's pointer is only good until the next step or reset; NULL
  // becomes an empty string.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text == nullptr ? std::string{} : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

void BM_ListProjectSessionIdsThroughTheLayer(benchmark::State& state) {
  const auto& db = read_fixture().db();
  for (auto _ : state) {
    auto ids = db::list_open_project_session_ids(*db.pool, "big");
    // A failed or incomplete listing ends the program rather than giving a time for less work.
    if (!ids || ids->size() != kBigProjectSessions) std::abort();
    benchmark::DoNotOptimize(ids);
  }
  state.SetItemsProcessed(state.iterations() * kBigProjectSessions);
}
BENCHMARK(BM_ListProjectSessionIdsThroughTheLayer)->Unit(benchmark::kMillisecond);

void BM_ListProjectSessionRowsThroughTheLayer(benchmark::State& state) {
  const auto& db = read_fixture().db();
  for (auto _ : state) {
    // Columns are looked up by name here, so these names must match the select list of
    // kListSessionRows.
    auto rows = db.pool->fetch_all(kListSessionRows, {std::string_view("big")}, [](db::Row& r) {
      return ListedSession{r.text("id"), r.text("title"), r.text("branch_name"), r.text("agent_type"),
                           r.text("created_at")};
    });
    if (!rows || rows->size() != kBigProjectSessions) std::abort();
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kBigProjectSessions);
}
BENCHMARK(BM_ListProjectSessionRowsThroughTheLayer)->Unit(benchmark::kMillisecond);

// Plain SQLite over the same file: the connection opened and the statement
// prepared once, before timing, as the layer caches its own.
template <class Read>
void list_plain(benchmark::State& state, std::string_view sql, Read read) {
  // `read` steps the bound statement to its end and returns a container with one element per row,
  // which is checked against the expected count.
  sqlite3* db = open_plain(read_fixture().file());
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) std::abort();
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, "big", 3, SQLITE_STATIC);
    auto rows = read(stmt);
    if (rows.size() != kBigProjectSessions) std::abort();
    benchmark::DoNotOptimize(rows);
    // Rewinds the statement for the next round. The rows hold their own copies of the text, so
    // they stay valid.
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kBigProjectSessions);
}

void BM_ListProjectSessionIdsPlainSqlite(benchmark::State& state) {
  list_plain(state, kListSessionIds, [](sqlite3_stmt* stmt) {
    std::vector<std::string> ids;
    while (sqlite3_step(stmt) == SQLITE_ROW) ids.push_back(column_text(stmt, 0));
    return ids;
  });
}
BENCHMARK(BM_ListProjectSessionIdsPlainSqlite)->Unit(benchmark::kMillisecond);

void BM_ListProjectSessionRowsPlainSqlite(benchmark::State& state) {
  list_plain(state, kListSessionRows, [](sqlite3_stmt* stmt) {
    std::vector<ListedSession> rows;
    // An error ends this loop just as the last row does; a list left short by it fails the count
    // check in list_plain.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows.push_back(ListedSession{column_text(stmt, 0), column_text(stmt, 1), column_text(stmt, 2),
                                   column_text(stmt, 3), column_text(stmt, 4)});
    }
    return rows;
  });
}
BENCHMARK(BM_ListProjectSessionRowsPlainSqlite)->Unit(benchmark::kMillisecond);

// A session's domain switched on and off in turn, so every UPDATE changes
// the row, on the file of the listings above.
constexpr std::string_view kSwitchedSession = "big-session-10000";
// Neither column set here is selected, filtered or sorted on by the listing queries, so these
// updates leave the plain listings' results unchanged.
constexpr std::string_view kSetDomainActive = "UPDATE sessions_v2 SET domain_active = ?, updated_at = ? WHERE id = ?";

void BM_SetDomainActiveThroughTheLayer(benchmark::State& state) {
  const auto& db = read_fixture().db();
  bool active = false;
  for (auto _ : state) {
    // Flipped before use, so the first update of a run stores true, the second false, and so on.
    active = !active;
    if (!db::set_session_domain_active(db, kSwitchedSession, active)) std::abort();
  }
}
BENCHMARK(BM_SetDomainActiveThroughTheLayer)->Unit(benchmark::kMicrosecond);

// The same statement and the same time stamp, prepared once before timing.
void BM_SetDomainActivePlainSqlite(benchmark::State& state) {
  sqlite3* db = open_plain(read_fixture().file());
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kSetDomainActive.data(), static_cast<int>(kSetDomainActive.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    std::abort();
  }
  bool active = false;
  for (auto _ : state) {
    active = !active;
    // Taken anew in each round and inside the timed part. The string must outlive the step,
    // because it is bound without a copy.
    const std::string now = time::now_rfc3339();
    sqlite3_bind_int(stmt, 1, active ? 1 : 0);
    sqlite3_bind_text(stmt, 2, now.c_str(), static_cast<int>(now.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, kSwitchedSession.data(), static_cast<int>(kSwitchedSession.size()), SQLITE_STATIC);
    // sqlite3_changes counts the rows the WHERE clause matched, even if a value stays the same, so
    // anything but 1 means the session was not found.
    if (sqlite3_step(stmt) != SQLITE_DONE || sqlite3_changes(db) != 1) std::abort();
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
BENCHMARK(BM_SetDomainActivePlainSqlite)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  // The suffixes 1 and 8 are the thread counts given with Arg. The two start-up benchmarks have no
  // plain counterpart and so no ratio.
  reporter.ratio("BM_InsertsThroughTheLayer/1", "BM_InsertsPlainSqliteWal/1")
      .ratio("BM_InsertsThroughTheLayer/8", "BM_InsertsPlainSqliteWal/8")
      .ratio("BM_ListProjectSessionIdsThroughTheLayer", "BM_ListProjectSessionIdsPlainSqlite")
      .ratio("BM_ListProjectSessionRowsThroughTheLayer", "BM_ListProjectSessionRowsPlainSqlite")
      .ratio("BM_SetDomainActiveThroughTheLayer", "BM_SetDomainActivePlainSqlite");
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
