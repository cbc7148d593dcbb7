// Start-up to a migrated database (a new file, and a file holding 1,000
// projects and 20,000 sessions), and inserts from 8 threads through the
// access layer next to plain SQLite connections in WAL mode (also from one
// thread, for the layer's own cost). The layer's inserts from 8 threads
// should stay within 2x of the plain ones.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/cli_session_ids.hpp"
#include "db/handle.hpp"
#include "db/startup.hpp"

namespace {

using namespace quaverlin;

constexpr int kInsertsPerThread = 500;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quaverlin-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

db::DbHandle must_initialize(const std::filesystem::path& data_dir) {
  auto db = db::initialize_database(data_dir);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().display().c_str());
    std::abort();
  }
  return *db;
}

void must(const Result<std::int64_t>& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    std::abort();
  }
}

void BM_StartupNewFile(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<ScratchDir>();
    state.ResumeTiming();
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
  populate(must_initialize(data_dir));
  for (auto _ : state) benchmark::DoNotOptimize(must_initialize(data_dir));
}
BENCHMARK(BM_StartupPopulatedFile)->Unit(benchmark::kMillisecond);

constexpr std::string_view kCreateRows = "CREATE TABLE bench_rows (id TEXT PRIMARY KEY, n INTEGER, payload TEXT)";
constexpr std::string_view kInsertRow = "INSERT INTO bench_rows (id, n, payload) VALUES (?, ?, ?)";
const std::string kPayload(200, 'x');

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
  std::atomic<std::int64_t> next{0};
  for (auto _ : state) {
    run_threads(static_cast<int>(state.range(0)), [&](int) {
      for (int i = 0; i < kInsertsPerThread; ++i) {
        const std::int64_t n = next.fetch_add(1);
        must(db::execute_write(db, kInsertRow, {"row-" + std::to_string(n), n, kPayload}));
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * kInsertsPerThread);
}
BENCHMARK(BM_InsertsThroughTheLayer)->Unit(benchmark::kMillisecond)->UseRealTime()->Arg(1)->Arg(8);

// Plain SQLite: a connection per thread with the same settings, each insert
// its own transaction, writers ordered by SQLite's busy handler.
void BM_InsertsPlainSqliteWal(benchmark::State& state) {
  ScratchDir dir;
  const auto file = dir.path() / "plain.db";
  auto open = [&] {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      std::abort();
    }
    sqlite3_busy_timeout(db, 30'000);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
    return db;
  };
  sqlite3* setup = open();
  if (sqlite3_exec(setup, std::string(kCreateRows).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_close(setup);
  std::atomic<std::int64_t> next{0};
  for (auto _ : state) {
    run_threads(static_cast<int>(state.range(0)), [&](int) {
      sqlite3* db = open();
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, kInsertRow.data(), static_cast<int>(kInsertRow.size()), &stmt, nullptr);
      for (int i = 0; i < kInsertsPerThread; ++i) {
        const std::int64_t n = next.fetch_add(1);
        const std::string id = "row-" + std::to_string(n);
        sqlite3_bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, n);
        sqlite3_bind_text(stmt, 3, kPayload.c_str(), static_cast<int>(kPayload.size()), SQLITE_STATIC);
        if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
        sqlite3_reset(stmt);
      }
      sqlite3_finalize(stmt);
      sqlite3_close(db);
    });
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * kInsertsPerThread);
}
BENCHMARK(BM_InsertsPlainSqliteWal)->Unit(benchmark::kMillisecond)->UseRealTime()->Arg(1)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
