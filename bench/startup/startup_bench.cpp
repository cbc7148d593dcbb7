// Start-up to ready, as the headless program runs it (the application's
// wiring: the session registry, the terminal manager, the servers and the
// passes; the core answering the migration preflight itself), measured
// twice over:
//  - on a data folder with 200 projects, each a real bare repository (a main
//    branch, a configuration branch naming its development and production
//    branches, and a real branch for each of its sessions), with 5,000 and
//    50,000 sessions, side by side with a new, empty data folder. Both sides
//    run the same program parts in this process, with the same clock. The
//    goal for 5,000 sessions is ready within 1 s; the ratio to the empty
//    folder is printed.
//  - with the agent configuration pass (program look-up and MCP server
//    registration in each agent CLI) against without it, on the same data
//    folder holding four agent configurations whose CLIs take 300 ms per
//    call. The registrations run in the background, so the two times should
//    match; the ratio is printed, with how long the registrations themselves
//    took after readiness.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent_config_commands/agent_startup.hpp"
#include "agent_configs/follow_up.hpp"
#include "application/application_wiring.hpp"
#include "bench_support/population_sql.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "db/startup.hpp"
#include "runtime/runtime.hpp"
#include "startup/initialize_app_state.hpp"
#include "startup/shutdown.hpp"
#include "startup_migration/startup_migration_commands.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::startup {
namespace {

namespace fs = std::filesystem;

constexpr int kProjects = 200;
constexpr int kGoalSessions = 5000;

double registration_ms = 0;

StartupHooks headless_hooks() {
  StartupHooks hooks;
  hooks.settle_startup_migration = startup_migration::settle_startup_migration_without_front_end;
  hooks.worker.first_delay = std::chrono::hours(1);  // the loop starts; no cycle runs inside the measurement
  return hooks;
}

// The headless program's start-up to ready, with its own runtime and state:
// the application's slots and hooks, as main installs them. The worker's
// first cycle is put off past the measurement; the MCP server takes any free
// port. The shutdown is not timed.
void start_up_application_once(benchmark::State& state, const fs::path& data_dir) {
  runtime::Runtime runtime({.io_threads = 2, .blocking_threads = 16, .on_task_failure = {}});
  app::AppState app_state(runtime);
  application::install_application_slots(app_state, data_dir);
  auto hooks = application::application_startup_hooks(/*headless=*/true);
  hooks.worker.first_delay = std::chrono::hours(1);
  auto started = initialize_app_state(app_state, hooks);
  if (!started || !app_state.startup_gate().app_ready()) state.SkipWithError("start-up did not become ready");
  state.PauseTiming();
  (void)graceful_shutdown(app_state, std::chrono::milliseconds(2500));
  runtime.shutdown(std::chrono::seconds(5));
  state.ResumeTiming();
}

// A bare repository at `path` as a cloned project holds it: main, a release
// branch, the configuration branch (development "main", production
// "release"), and a branch for each session of `sessions`, all written by
// one fast-import.
void make_project_repository(const fs::path& path, const std::vector<int>& sessions) {
  testing::run_git(path.parent_path(), {"init", "--quiet", "--bare", "--initial-branch=main", path.string()});
  std::string s;
  s += "commit refs/heads/main\nmark :1\ncommitter Bench <bench@example.test> 1600000000 +0000\ndata 7\nInitial\n";
  s += "M 100644 inline README.md\ndata 10\n# Project\n\n";
  s += "reset refs/heads/release\nfrom :1\n\n";
  const std::string yaml = "version: 1\ngit:\n  development_branch: main\n  production_branch: release\n";
  s += "commit refs/heads/quaverlin/config\ncommitter Bench <bench@example.test> 1600000000 +0000\n"
       "data 14\nproject config\n";
  s += fmt::format("M 100644 inline .zorv/project.yaml\ndata {}\n{}\n", yaml.size(), yaml);
  for (int i : sessions) s += fmt::format("reset refs/heads/quaverlin/session-{:06}\nfrom :1\n\n", i);
  testing::run_git(path, {"--git-dir", path.string(), "fast-import", "--quiet"}, s);
}

// `projects` projects under `repos`, each a bare repository holding the
// branches of its sessions (session i is project i % projects'; a third of
// them closed, one in fifty with a domain): every row names a path and a
// branch that exist.
void fill_data_folder(const fs::path& data_dir, const fs::path& repos, int projects, int sessions) {
  testing::isolate_git_configuration();
  fs::create_directories(repos);
  for (int p = 0; p < projects; ++p) {
    std::vector<int> own;
    for (int i = p; i < sessions; i += projects) own.push_back(i);
    make_project_repository(repos / fmt::format("project-{:05}.git", p), own);
  }
  auto db = db::initialize_database(data_dir);
  if (!db) std::abort();
  const std::string script = bench::population_sql(projects, sessions, repos,
        {.status = "CASE WHEN i % 3 = 0 THEN 'closed' ELSE 'ready' END", .domain_active = "i % 50 = 0"});
  if (!db->pool->execute_script(script)) std::abort();
}

// The populated start for `state.range(0)` sessions over 200 projects.
void BM_StartUpToReady_200Projects(benchmark::State& state) {
  testing::TempEnv env;
  env.env().set("QUAVERLIN_MCP_PORT", "0");
  fill_data_folder(env.data_dir(), env.root() / "repos", kProjects, static_cast<int>(state.range(0)));
  for (auto _ : state) start_up_application_once(state, env.data_dir());
  state.counters["sessions"] = static_cast<double>(state.range(0));
}

void BM_StartUpToReady_EmptyDataFolder(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<testing::TempEnv> env(std::in_place);
    env->env().set("QUAVERLIN_MCP_PORT", "0");
    fs::remove_all(env->data_dir());
    state.ResumeTiming();
    start_up_application_once(state, env->data_dir());
    state.PauseTiming();
    env.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_StartUpToReady_200Projects)->Arg(kGoalSessions)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StartUpToReady_200Projects)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StartUpToReady_EmptyDataFolder)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A data folder with four agent configurations whose CLIs take 300 ms a call.
struct AgentFolder {
  AgentFolder() : home("HOME", env.home_dir().string()) {
    auto db = db::initialize_database(env.data_dir());
    if (!db) std::abort();
    const auto bin = env.root() / "bin";
    std::filesystem::create_directories(bin);
    std::string script = "BEGIN;\n";
    for (const auto& [type, program] : std::map<std::string, std::string>{
             {"claude-code", "claude"}, {"codex", "codex"}, {"gemini-cli", "gemini"}, {"opencode", "opencode"}}) {
      const auto file = bin / program;
      std::ofstream(file) << "#!/bin/sh\nsleep 0.3\nexit 1\n";
      std::filesystem::permissions(file, std::filesystem::perms::owner_all);
      script += fmt::format(
          "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) VALUES "
          "('{0}', '{0}', '{0}', '{1}', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');\n",
          type, file.string());
    }
    if (!db->pool->execute_script(script + "COMMIT;")) std::abort();
  }
  testing::TempEnv env;
  testing::ScopedEnv home;
};

void start_up_with_agents(benchmark::State& state, bool with_agent_pass) {
  AgentFolder folder;
  for (auto _ : state) {
    auto runtime = std::make_unique<runtime::Runtime>(
        runtime::RuntimeOptions{.io_threads = 1, .blocking_threads = 4, .on_task_failure = {}});
    auto app_state = std::make_unique<app::AppState>(*runtime);
    auto hooks = headless_hooks();
    if (with_agent_pass) {
      hooks.check_agent_executables = agent_config_commands::check_agent_executables;
      hooks.startup_passes.push_back(
          {"agent MCP registrations", std::chrono::minutes(5), agent_config_commands::run_agent_mcp_registrations});
    }
    const auto begin = std::chrono::steady_clock::now();
    auto started = initialize_app_state(*app_state, std::move(hooks));
    if (!started || !app_state->startup_gate().app_ready()) state.SkipWithError("start-up did not become ready");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (with_agent_pass) {
      // The pass queues its registrations a moment after readiness.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      agent_configs::wait_for_follow_ups();
      registration_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    }
    runtime->shutdown(std::chrono::seconds(5));
    app_state.reset();
    runtime.reset();
  }
}

void BM_StartUpToReady_WithAgentRegistrations(benchmark::State& state) { start_up_with_agents(state, true); }
void BM_StartUpToReady_WithoutAgentPass(benchmark::State& state) { start_up_with_agents(state, false); }

BENCHMARK(BM_StartUpToReady_WithAgentRegistrations)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();
BENCHMARK(BM_StartUpToReady_WithoutAgentPass)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

}  // namespace
}  // namespace quaverlin::startup

int main(int argc, char** argv) {
  using quaverlin::startup::kGoalSessions;
  using quaverlin::startup::kProjects;
  quaverlin::bench::RatioReporter reporter;
  reporter
      .ratio(fmt::format("BM_StartUpToReady_200Projects/{}", kGoalSessions), "BM_StartUpToReady_EmptyDataFolder",
             fmt::format("start-up to ready with {} projects and {} sessions in real bare repositories (goal: "
                         "within 1 s) / on an empty data folder; both in this process",
                         kProjects, kGoalSessions))
      .ratio("BM_StartUpToReady_200Projects/50000", "BM_StartUpToReady_EmptyDataFolder",
             fmt::format("start-up to ready with {} projects and 50000 sessions in real bare repositories / on an "
                         "empty data folder; both in this process",
                         kProjects))
      .ratio("BM_StartUpToReady_WithAgentRegistrations", "BM_StartUpToReady_WithoutAgentPass",
             "start-up to ready with the agent pass / without it")
      .then([](const quaverlin::bench::RatioReporter& r) {
        if (r.seconds("BM_StartUpToReady_WithAgentRegistrations")) {
          std::printf("the agent registrations finished %.0f ms after start-up began, in the background\n",
                      quaverlin::startup::registration_ms);
        }
      });
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
