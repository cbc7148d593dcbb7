// Status, diff and log through the git library against the git command line
// on one large repository: about 50,000 commits, 20,000 tracked files, some
// of them modified and some untracked files beside them.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>

#include "environment/diff.hpp"
#include "environment/history.hpp"
#include "environment/repository.hpp"
#include "environment/status.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::environment {
namespace {

struct LargeRepository {
  testing::TempDir root;
  std::filesystem::path path = root.path() / "large";

  LargeRepository() {
    auto repo = testing::RepoBuilder::init(path);
    testing::fast_import_history(path, "main", 50'000, 20'000, 500);
    repo.git({"checkout", "-q", "-f", "main"});
    for (int i = 0; i < 200; ++i) {
      repo.write(fmt::format("src/dir{:02}/file{:04}.txt", (i * 97) % 20, (i * 97) % 20'000 + 0),
                 fmt::format("changed {}\n", i));
    }
    for (int i = 0; i < 50; ++i) repo.write(fmt::format("untracked/new{}.txt", i), "new\n");
    // Both sides start from a refreshed index.
    repo.git({"status", "--porcelain"});
  }
};

LargeRepository& large() {
  static LargeRepository repository;
  return repository;
}

void run_cli(benchmark::State& state, std::vector<std::string> args) {
  auto& repo = large();
  for (auto _ : state) {
    std::string out = testing::run_git(repo.path, args);
    benchmark::DoNotOptimize(out);
  }
}

void BM_status_library(benchmark::State& state) {
  auto& repo = large();
  for (auto _ : state) {
    auto opened = open_repository(repo.path);
    auto status = get_repo_status(opened->get(), std::nullopt);
    benchmark::DoNotOptimize(status);
  }
}
void BM_status_cli(benchmark::State& state) { run_cli(state, {"status", "--porcelain=v2", "-uall"}); }

void BM_diff_library(benchmark::State& state) {
  auto& repo = large();
  for (auto _ : state) {
    auto opened = open_repository(repo.path);
    auto diff = get_working_tree_diff(opened->get(), std::nullopt, 3);
    benchmark::DoNotOptimize(diff);
  }
}
void BM_diff_cli(benchmark::State& state) { run_cli(state, {"diff", "HEAD"}); }

// The viewer's log walks the whole history to count it, whatever the page.
void BM_log_library(benchmark::State& state) {
  auto& repo = large();
  for (auto _ : state) {
    auto opened = open_repository(repo.path);
    auto page = get_commit_log(opened->get(), 0, 500, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(page);
  }
}
void BM_log_cli(benchmark::State& state) { run_cli(state, {"log", "-n", "500"}); }
// What the viewer's count costs the command line.
void BM_log_count_cli(benchmark::State& state) { run_cli(state, {"rev-list", "--count", "--all"}); }

BENCHMARK(BM_status_library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_status_cli)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_diff_library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_diff_cli)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_log_library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_log_cli)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_log_count_cli)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::environment

BENCHMARK_MAIN();
