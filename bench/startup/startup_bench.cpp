// Start-up to ready, as the headless program runs it (the core answering
// the migration preflight itself), on a data folder with 1,000 projects and
// 20,000 sessions, side by side with a new, empty data folder. The goal for
// the large folder is under 300 ms; the ratio to the empty one is printed.

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "db/startup.hpp"
#include "runtime/runtime.hpp"
#include "startup/initialize_app_state.hpp"
#include "startup_migration/startup_migration_commands.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::startup {
namespace {

constexpr int kProjects = 1000;
constexpr int kSessions = 20000;

StartupHooks headless_hooks() {
  StartupHooks hooks;
  hooks.settle_startup_migration = startup_migration::settle_startup_migration_without_front_end;
  hooks.worker.first_delay = std::chrono::hours(1);  // the loop starts; no cycle runs inside the measurement
  return hooks;
}

// One start-up to ready, with its own runtime and state.
void start_up_once(benchmark::State& state) {
  runtime::Runtime runtime({.io_threads = 1, .blocking_threads = 4, .on_task_failure = {}});
  app::AppState app_state(runtime);
  auto started = initialize_app_state(app_state, headless_hooks());
  if (!started || !app_state.startup_gate().app_ready()) state.SkipWithError("start-up did not become ready");
  state.PauseTiming();
  runtime.shutdown(std::chrono::seconds(5));
  state.ResumeTiming();
}

void fill_data_folder(const std::filesystem::path& data_dir) {
  auto db = db::initialize_database(data_dir);
  if (!db) std::abort();
  const std::string script = fmt::format(R"sql(
BEGIN;
INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at)
  VALUES ('agent', 'Claude', 'claude', 'claude', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0})
INSERT INTO projects (id, name, path, created_at, updated_at)
  SELECT printf('project-%05d', i), printf('Project %05d', i), printf('/srv/repos/project-%05d', i),
         '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {1})
INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, title, branch_name, base_branch, status,
                         created_at, updated_at, domain_active)
  SELECT printf('session-%06d', i), printf('project-%05d', i % {0}), 'agent', 'claude', printf('Session %d', i),
         printf('quaverlin/session-%06d', i), 'main', CASE WHEN i % 3 = 0 THEN 'closed' ELSE 'ready' END,
         '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', i % 50 = 0 FROM n;
COMMIT;
)sql",
                                         kProjects, kSessions);
  if (!db->pool->execute_script(script)) std::abort();
}

void BM_StartUpToReady_1000Projects20000Sessions(benchmark::State& state) {
  testing::TempEnv env;
  fill_data_folder(env.data_dir());
  for (auto _ : state) start_up_once(state);
}

void BM_StartUpToReady_EmptyDataFolder(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<testing::TempEnv> env(std::in_place);
    std::filesystem::remove_all(env->data_dir());
    state.ResumeTiming();
    start_up_once(state);
    state.PauseTiming();
    env.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_StartUpToReady_1000Projects20000Sessions)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StartUpToReady_EmptyDataFolder)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Prints the ratio of the two after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.iterations > 0) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto large = times_.find("BM_StartUpToReady_1000Projects20000Sessions/min_time:2.000");
    const auto empty = times_.find("BM_StartUpToReady_EmptyDataFolder/min_time:2.000");
    if (large == times_.end() || empty == times_.end() || empty->second <= 0) return;
    std::printf("start-up to ready: %.1f ms with %d projects and %d sessions (goal under 300 ms), %.1f ms on an "
                "empty data folder; ratio %.2fx\n",
                large->second, kProjects, kSessions, empty->second, large->second / empty->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace quaverlin::startup

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quaverlin::startup::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
