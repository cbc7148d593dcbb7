// One cycle of the transactional-state refresh over every project, on real
// bare repositories holding 25 sessions each: 40 projects (1,000 sessions)
// against 200 projects (5,000 sessions). The cost of a session must not grow
// with the number of projects: the goal is a per-session ratio near 1.
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support/population_sql.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "db/projects.hpp"
#include "db/startup.hpp"
#include "session_registry/remote_branch_prune.hpp"
#include "session_registry/session_manager.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::session_registry {
namespace {

namespace fs = std::filesystem;

// The 1,000 and 5,000 divisors in main are this number times the two project counts, so all of
// them have to change together.
constexpr int kSessionsPerProject = 25;

void make_project_repository(const fs::path& bare) {
  testing::run_git(bare.parent_path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
  // With the committer and time fixed, each repository gets the same commit id.
  std::string stream = "commit refs/heads/main\ncommitter Someone <someone@example.test> 1700000000 +0000\n";
  // The data counts are exact byte lengths: 7 for "initial" and 6 for "hello" with its newline. A
  // text changed without its count breaks the stream.
  stream += "data 7\ninitial\nM 100644 inline README.md\ndata 6\nhello\n\n";
  // The remote-tracking ref is written directly, so no remote or fetch is needed. Because of
  // --done, git rejects a stream that lacks the closing "done".
  stream += "reset refs/remotes/origin/main\nfrom refs/heads/main\n\ndone\n";
  testing::run_git(bare, {"fast-import", "--quiet", "--done"}, stream);
}

// Members are destroyed in reverse order, so the manager and the slot go before env, whose
// directories they were given.
struct Population {
  testing::TempEnv env;
  std::shared_ptr<db::DbSlot> slot = std::make_shared<db::DbSlot>();
  std::shared_ptr<SessionManager> manager;
  std::vector<db::Project> projects;
  int sessions = 0;

  explicit Population(int project_count) : sessions(project_count * kSessionsPerProject) {
    const fs::path repos = env.root() / "repos";
    fs::create_directories(repos);
    for (int i = 0; i < project_count; ++i) make_project_repository(repos / fmt::format("project-{:05}.git", i));
    auto db = db::initialize_database(env.data_dir());
    if (!db) std::abort();
    // The created_at text is an SQL expression that turns i seconds into a time of day: i = 4999
    // gives 01:23:19.
    const std::string script = bench::population_sql(project_count, sessions, repos,
        {.created_at = "printf('2026-01-01T%02d:%02d:%02d+00:00', i / 3600, (i / 60) % 60, i % 60)"});
    if (!db->pool->execute_script(script)) std::abort();
    // The slot is filled before the manager that shares it is built and asked to load the
    // sessions.
    slot->publish(*db);
    manager = std::make_shared<SessionManager>(env.data_dir(), slot);
    auto loaded = load_persisted_sessions(*manager);
    // A short load has to stop the run: main divides by fixed session counts, so missing sessions
    // would make the cost look lower than it is.
    if (!loaded || *loaded != static_cast<std::size_t>(sessions)) std::abort();
    auto listed = db::fetch_projects(*db->pool);
    if (!listed) std::abort();
    projects = std::move(*listed);
  }
};

// The population is built ahead of the loop and stays out of the measured time; the second
// iteration refreshes the same projects with the same manager.
void BM_RefreshCycle(benchmark::State& state) {
  Population population(static_cast<int>(state.range(0)));
  const fs::path home = population.env.home_dir();
  for (auto _ : state) {
    auto failures = refresh_transactional_states(*population.manager, population.projects, home);
    // One failed project ends the run with its error, since a partial cycle can't be compared by
    // session count.
    if (!failures.empty()) {
      state.SkipWithError(failures.front().error.display().c_str());
      return;
    }
  }
  state.counters["sessions"] = population.sessions;
}

// A fixed iteration count also spares the library's trial runs, each of which would build the
// whole population again.
BENCHMARK(BM_RefreshCycle)->Arg(40)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace quaverlin::session_registry

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter.then([](const quaverlin::bench::RatioReporter& r) {
    const auto small = r.seconds("BM_RefreshCycle/40");
    const auto large = r.seconds("BM_RefreshCycle/200");
    // A filter on the command line can leave one size out, and then there is no ratio to print.
    if (!small || !large) return;
    // Seconds per session: 0.5 s for 40 projects and 2.5 s for 200 both come to 500 us, printed as
    // 1.00x.
    const double per_small = *small / 1000.0;
    const double per_large = *large / 5000.0;
    std::printf("refresh cycle per session, 200 projects / 40 projects (goal: about 1x): %.2fx (%.1f us vs %.1f us)\n",
                per_large / per_small, per_large * 1e6, per_small * 1e6);
  });
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
