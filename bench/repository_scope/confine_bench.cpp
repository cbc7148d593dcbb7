// The confinement every git command of a client passes through, with 200
// shown projects in the database, against the work that cannot be avoided:
// resolving the one path the client named. Both are library calls in this
// program. Goal: within 2x of the resolution alone.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/app_state.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "commands/repository_scope.hpp"
#include "db/startup.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::commands {
namespace {

namespace fs = std::filesystem;

constexpr int kProjects = 200;

// Members are built in this order and destroyed in reverse, so the state is gone before the
// runtime it was given, and the temporary folders outlive both.
struct Projects {
  testing::TempEnv env;
  runtime::Runtime runtime{runtime::RuntimeOptions{1, 2, {}}};
  app::AppState state{runtime};
  fs::path candidate;

  Projects() {
    const fs::path folders = env.root() / "projects";
    for (int i = 0; i < kProjects; ++i) fs::create_directories(folders / fmt::format("project-{:03}", i) / "src");
    auto db = db::initialize_database(env.data_dir());
    if (!db) std::abort();
    // The recursive query counts from 0 while i + 1 < 200, giving rows 0 to 199. Its %03d must pad
    // as the {:03} of the folder names above does: i = 7 is project-007 in both, so each row's
    // path names a folder that exists.
    const std::string script = fmt::format(R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0})
INSERT INTO projects (id, name, path, clone_url, created_at, updated_at)
  SELECT printf('project-%03d', i), printf('Project %03d', i), printf('{1}/project-%03d', i),
         printf('https://example.com/acme/project-%03d.git', i),
         '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00' FROM n;
COMMIT;
)sql",
                                           kProjects, folders.string());
    if (!db->pool->execute_script(script)) std::abort();
    state.db().publish(*db);
    // One level below a project's folder, so the path equals no stored project path itself.
    candidate = folders / "project-150" / "src";
  }
};

// Built on the first call, which both benchmarks make ahead of their timed loops, so the set-up is
// not measured and both use the same path.
Projects& projects() {
  static Projects made;
  return made;
}

void BM_ConfineRepositoryPath(benchmark::State& state) {
  auto& p = projects();
  const std::string path = p.candidate.string();
  for (auto _ : state) {
    auto confined = confine_repository_path(p.state, path);
    if (!confined) {
      // SkipWithError does not leave the loop by itself, hence the return.
      state.SkipWithError(confined.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(confined);
  }
}

void BM_ResolveThePathAlone(benchmark::State& state) {
  auto& p = projects();
  const std::string path = p.candidate.string();
  for (auto _ : state) {
    std::error_code ec;
    // With the error code passed, a file system error does not throw.
    auto resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    benchmark::DoNotOptimize(resolved);
  }
}

BENCHMARK(BM_ConfineRepositoryPath)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveThePathAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quaverlin::commands

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  // These strings must match the registered function names; neither benchmark takes an argument,
  // so there is no /number suffix.
  reporter.ratio("BM_ConfineRepositoryPath", "BM_ResolveThePathAlone",
                 "confine_repository_path with 200 projects / resolving the path alone (goal: at most 2x)");
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
