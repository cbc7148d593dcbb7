// Start-up to ready with the sessions' own start-up steps (loading the
// sessions, the quarantine scan and the passes beside it) on 200 projects,
// each a real bare repository with a main and a release branch and its
// configuration branch naming them, holding 5,000 sessions (a few of them on
// a protected branch), against the same start-up on the same projects
// without sessions. Goal: ready within 1 s at 5,000 sessions, and a ratio
// near 1.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "application/session_wiring.hpp"
#include "bench_support/population_sql.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "db/startup.hpp"
#include "runtime/runtime.hpp"
#include "session_registry/session_manager.hpp"
#include "session_registry/session_visibility.hpp"
#include "startup/initialize_app_state.hpp"
#include "startup_migration/startup_migration_commands.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::startup {
namespace {

namespace fs = std::filesystem;

constexpr int kProjects = 200;
constexpr int kSessions = 5000;

// A bare repository with main, release and the configuration branch.
void make_project_repository(const fs::path& bare) {
  testing::run_git(bare.parent_path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
  std::string stream;
  auto data = [&stream](std::string_view bytes) { stream += fmt::format("data {}\n{}\n", bytes.size(), bytes); };
  stream += "commit refs/heads/main\nmark :1\ncommitter Someone <someone@example.test> 1700000000 +0000\n";
  data("initial");
  stream += "M 100644 inline README.md\n";
  data("hello\n");
  stream += "reset refs/heads/release\nfrom :1\n\n";
  stream += "commit refs/heads/quaverlin/config\ncommitter Someone <someone@example.test> 1700000060 +0000\n";
  data("project configuration");
  stream += "M 100644 inline .zorv/project.yaml\n";
  data("git:\n  development_branch: main\n  production_branch: release\n");
  stream += "done\n";
  testing::run_git(bare, {"fast-import", "--quiet", "--done"}, stream);
}

struct DataFolder {
  testing::TempEnv env;

  explicit DataFolder(int sessions) {
    const fs::path repos = env.root() / "repos";
    fs::create_directories(repos);
    for (int i = 0; i < kProjects; ++i) make_project_repository(repos / fmt::format("project-{:05}.git", i));
    const auto branches = session_registry::project_protected_branches(repos / "project-00000.git");
    if (branches.development != "main" || branches.production != "release") std::abort();
    auto db = db::initialize_database(env.data_dir());
    if (!db) std::abort();
    const std::string script = bench::population_sql(kProjects, sessions, repos,
        {.branch_name = "CASE WHEN i % 1000 = 7 THEN 'release' ELSE printf('quaverlin/session-%06d', i) END",
         .created_at = "printf('2026-01-01T00:%02d:%02d+00:00', (i / 60) % 60, i % 60)"});
    if (!db->pool->execute_script(script)) std::abort();
  }
};

void start_up(benchmark::State& state, int sessions) {
  DataFolder folder(sessions);
  for (auto _ : state) {
    state.PauseTiming();
    auto runtime = std::make_unique<runtime::Runtime>(
        runtime::RuntimeOptions{.io_threads = 1, .blocking_threads = 4, .on_task_failure = {}});
    auto app_state = std::make_unique<app::AppState>(*runtime);
    auto manager = std::make_shared<session_registry::SessionManager>(folder.env.data_dir(), app_state->shared_db());
    manager->set_app_handle(app_state->shared_events());
    app_state->publish_sessions(std::move(manager));
    StartupHooks hooks;
    hooks.settle_startup_migration = startup_migration::settle_startup_migration_without_front_end;
    hooks.worker.first_delay = std::chrono::hours(1);  // no worker cycle inside the measurement
    application::add_session_startup(hooks);
    state.ResumeTiming();
    auto started = initialize_app_state(*app_state, hooks);
    if (!started || !app_state->startup_gate().app_ready()) state.SkipWithError("start-up did not become ready");
    state.PauseTiming();
    runtime->shutdown(std::chrono::seconds(30));
    app_state.reset();
    runtime.reset();
    state.ResumeTiming();
  }
}

void BM_ReadyWith5000Sessions(benchmark::State& state) { start_up(state, kSessions); }
void BM_ReadyWithoutSessions(benchmark::State& state) { start_up(state, 0); }

BENCHMARK(BM_ReadyWith5000Sessions)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadyWithoutSessions)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quaverlin::startup

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_ReadyWith5000Sessions", "BM_ReadyWithoutSessions",
                 "ready with 200 projects and 5,000 sessions (goal under 1 s) / with the same projects, no sessions");
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
