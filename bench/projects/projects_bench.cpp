// Reading a project's configuration from its configuration branch against
// `git show quaverlin/config:.zorv/project.yaml`, and cloning a repository of
// 20,000 files as a project against `git clone --bare`, on the same
// repositories: from a local path (file://) and over smart HTTP from a
// loopback origin, as a forge serves it. The ratios are printed at the end.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "bench_support/ratio_reporter.hpp"
#include "commands/app_fixture.hpp"
#include "platform/process.hpp"
#include "projects/clone.hpp"
#include "projects/config_branch.hpp"
#include "support/git_http_server.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::projects {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFiles = 20'000;

// A bare repository with 20,000 files on main and a configuration branch.
struct Fixture {
  testing::TempDir dir;
  fs::path bare;
  Fixture() {
    testing::isolate_git_configuration();
    bare = dir.path() / "large.git";
    testing::run_git(dir.path(), {"init", "--quiet", "--bare", "--initial-branch=main", bare.string()});
    std::string s;
    s += "commit refs/heads/main\ncommitter Bench <bench@example.test> 1600000000 +0000\ndata 6\nfiles\n";
    for (std::size_t f = 0; f < kFiles; ++f) {
      const std::string text = fmt::format("file {}\nsecond line\n", f);
      s += fmt::format("M 100644 inline src/d{:03}/file{:05}.txt\ndata {}\n{}\n", f % 400, f, text.size(), text);
    }
    std::string yaml = "version: 1\nweb_app: true\ncommands:\n";
    for (int i = 0; i < 20; ++i) {
      yaml += fmt::format("  - name: cmd{}\n    command: npm run task{}\n    type: startup\n", i, i);
    }
    yaml += "copy_patterns:\n  - pattern: .env\n    directory: false\n";
    s += "commit refs/heads/quaverlin/config\ncommitter Bench <bench@example.test> 1600000000 +0000\ndata 14\nproject config\n";
    s += fmt::format("M 100644 inline .zorv/project.yaml\ndata {}\n{}\n", yaml.size(), yaml);
    testing::run_git(bare, {"--git-dir", bare.string(), "fast-import", "--quiet"}, s);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The fixture's repository served over smart HTTP on 127.0.0.1.
testing::GitHttpServer& origin() {
  static testing::GitHttpServer server(testing::GitHttpServerOptions{.project_root = fixture().dir.path()});
  return server;
}

std::string file_url() { return "file://" + fixture().bare.string(); }
std::string http_url() { return origin().url("large.git"); }

void BM_LoadProjectConfig(benchmark::State& state) {
  const auto& bare = fixture().bare;
  for (auto _ : state) {
    auto config = load_project_config(bare);
    if (!config || !*config) state.SkipWithError("no configuration");
    benchmark::DoNotOptimize(config);
  }
}

void BM_GitShowConfig(benchmark::State& state) {
  const auto& bare = fixture().bare;
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"--git-dir", bare.string(), "show", "quaverlin/config:.zorv/project.yaml"};
  for (auto _ : state) {
    auto out = platform::run_process(spec);
    if (!out || !out->success()) state.SkipWithError("git show failed");
  }
}

void clone_repository_from(benchmark::State& state, const std::string& url) {
  testing::AppFixture app;
  auto config = app.state().settings()->current();
  config.repositories.clone_directory = (app.env().root() / "repos").string();
  app.state().publish_settings(config);
  int n = 0;
  for (auto _ : state) {
    auto project = clone_repository(app.state(), CloneRequest{url, "bench", fmt::format("r{}", n++), std::nullopt});
    if (!project) state.SkipWithError(project.error().display().c_str());
    state.PauseTiming();
    fs::remove_all(app.env().root() / "repos");
    state.ResumeTiming();
  }
}

void git_clone_bare_from(benchmark::State& state, const std::string& url) {
  testing::TempDir out;
  int n = 0;
  for (auto _ : state) {
    const auto target = out.path() / fmt::format("r{}", n++);
    platform::ProcessSpec spec;
    spec.program = "git";
    spec.args = {"clone", "--quiet", "--bare", "--", url, target.string()};
    auto result = platform::run_process(spec);
    if (!result || !result->success()) state.SkipWithError("git clone failed");
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
}

void BM_CloneRepository(benchmark::State& state) { clone_repository_from(state, file_url()); }
void BM_GitCloneBare(benchmark::State& state) { git_clone_bare_from(state, file_url()); }
void BM_CloneRepositoryHttp(benchmark::State& state) { clone_repository_from(state, http_url()); }
void BM_GitCloneBareHttp(benchmark::State& state) { git_clone_bare_from(state, http_url()); }

BENCHMARK(BM_LoadProjectConfig)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GitShowConfig)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloneRepository)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GitCloneBare)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CloneRepositoryHttp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GitCloneBareHttp)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quaverlin::projects

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_LoadProjectConfig", "BM_GitShowConfig", "load_project_config / git show")
      .ratio("BM_CloneRepository", "BM_GitCloneBare", "clone from a path: clone_repository / git clone --bare")
      .ratio("BM_CloneRepositoryHttp", "BM_GitCloneBareHttp", "clone over HTTP: clone_repository / git clone --bare");
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
