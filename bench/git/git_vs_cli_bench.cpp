// Status, diff and the history viewer's first page against the git command
// line on one large repository: 20,000 files in 1,200 folders, 50,000 commits
// (merges among them), garbage-collected so that it has a commit-graph, with
// 200 modified and 50 untracked files. The goal for each is at most 1.5 times
// git's own time; the ratios are printed side by side at the end.
//
// The repository takes a minute to build and is kept under the build folder
// ("bench-git-large" beside this program, or QUAVERLIN_BENCH_GIT_REPO), so
// later runs only put the work tree back into its measured state.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support/ratio_reporter.hpp"
#include "environment/diff.hpp"
#include "environment/history.hpp"
#include "environment/repository.hpp"
#include "environment/status.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::environment {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFiles = 20'000;
constexpr std::size_t kFolders = 1'200;
constexpr std::size_t kCommits = 50'000;
constexpr std::size_t kMergeEvery = 500;
constexpr std::size_t kModified = 200;
constexpr std::size_t kUntracked = 50;
constexpr std::size_t kFormatted = 5'000;

std::string file_path(std::size_t f) {
  std::size_t folder = f % kFolders;
  return fmt::format("src/m{:02}/p{:02}/file{:05}.txt", folder / 30, folder % 30, f);
}

std::string file_text(std::size_t f, std::size_t version) {
  return fmt::format("first line of file {}\nsecond line\nversion {}\nfourth line\nlast line\n", f, version);
}

void add_data(std::string& out, std::string_view bytes) {
  out += fmt::format("data {}\n", bytes.size());
  out += bytes;
  out += '\n';
}

// One fast-import stream: the first commit holds every file, each later one
// changes one file, and every kMergeEvery commits a side branch of two
// commits is merged back.
std::string import_stream() {
  std::string s;
  s.reserve(32u << 20);
  std::vector<std::size_t> versions(kFiles, 0);
  long long time = 1'600'000'000;
  std::size_t mark = 0, main_mark = 0;
  auto header = [&](std::string_view ref, std::string_view message) {
    s += fmt::format("commit {}\nmark :{}\n", ref, ++mark);
    s += fmt::format("author Bench <bench@example.test> {} +0000\ncommitter Bench <bench@example.test> {} +0000\n",
                     time, time);
    time += 60;
    add_data(s, message);
  };
  auto modify = [&](std::size_t f) {
    s += fmt::format("M 100644 inline {}\n", file_path(f));
    add_data(s, file_text(f, ++versions[f]));
  };
  header("refs/heads/main", "Initial import");
  for (std::size_t f = 0; f < kFiles; ++f) modify(f);
  main_mark = mark;
  for (std::size_t i = 2; i <= kCommits; ++i) {
    if (i % kMergeEvery == 0) {
      header("refs/heads/side", fmt::format("Side work {}", i));
      s += fmt::format("from :{}\n", main_mark);
      modify((i * 7) % kFiles);
      header("refs/heads/side", fmt::format("More side work {}", i));
      modify((i * 7 + 1) % kFiles);
      std::size_t side = mark;
      header("refs/heads/main", fmt::format("Merge side work {}", i));
      s += fmt::format("from :{}\nmerge :{}\n", main_mark, side);
      main_mark = mark;
      i += 2;
      continue;
    }
    header("refs/heads/main", fmt::format("Change {} of the history\n\nBody of change {}.", i, i));
    s += fmt::format("from :{}\n", main_mark);
    modify((i * 31) % kFiles);
    main_mark = mark;
  }
  s += "done\n";
  return s;
}

fs::path cache_folder() {
  if (const char* chosen = std::getenv("QUAVERLIN_BENCH_GIT_REPO"); chosen && *chosen) return chosen;
  return fs::canonical("/proc/self/exe").parent_path() / "bench-git-large";
}

void build_repository(const fs::path& target) {
  fs::path building = target.string() + fmt::format(".building-{}", ::getpid());
  fs::remove_all(building);
  auto repo = testing::RepoBuilder::init(building);
  std::cerr << "Building the benchmark repository in " << target << " (once)...\n";
  testing::run_git(building, {"fast-import", "--quiet", "--done"}, import_stream());
  testing::run_git(building, {"branch", "-D", "side"});
  testing::run_git(building, {"gc", "--quiet"});
  testing::run_git(building, {"commit-graph", "write", "--reachable"});
  testing::run_git(building, {"checkout", "-q", "-f", "main"});
  fs::rename(building, target);
}

// The work tree in its measured state: 200 files modified, 50 untracked, the
// index refreshed on both sides.
struct LargeRepository {
  fs::path path = cache_folder();

  LargeRepository() {
    testing::isolate_git_configuration();
    if (!fs::exists(path / ".git" / "objects" / "info" / "commit-graph")) build_repository(path);
    testing::run_git(path, {"reset", "-q", "--hard", "main"});
    testing::run_git(path, {"clean", "-q", "-f", "-d"});
    for (std::size_t i = 0; i < kModified; ++i) {
      std::size_t f = (i * 97) % kFiles;
      std::ofstream(path / file_path(f), std::ios::app) << "changed " << i << "\n";
    }
    for (std::size_t i = 0; i < kUntracked; ++i) {
      fs::create_directories(path / "untracked" / fmt::format("n{}", i % 5));
      std::ofstream(path / "untracked" / fmt::format("n{}", i % 5) / fmt::format("new{}.txt", i)) << "new\n";
    }
    testing::run_git(path, {"status", "--porcelain"});
  }
};

LargeRepository& large() {
  static LargeRepository repository;
  return repository;
}

void run_cli(benchmark::State& state, const std::vector<std::vector<std::string>>& commands) {
  auto& repo = large();
  for (auto _ : state) {
    for (const auto& args : commands) {
      std::string out = testing::run_git(repo.path, args);
      benchmark::DoNotOptimize(out);
    }
  }
}

void BM_status_library(benchmark::State& state) {
  auto& repo = large();
  for (auto _ : state) {
    auto opened = open_repository(repo.path);
    auto status = get_repo_status(opened->get(), std::nullopt);
    if (!status || status->files.size() != kModified + kUntracked) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(status);
  }
}
void BM_status_cli(benchmark::State& state) { run_cli(state, {{"status", "--porcelain=v2", "-uall"}}); }

void BM_diff_library(benchmark::State& state) {
  auto& repo = large();
  for (auto _ : state) {
    auto opened = open_repository(repo.path);
    auto diff = get_working_tree_diff(opened->get(), std::nullopt, 3);
    if (!diff || diff->size() != kModified + kUntracked) state.SkipWithError("unexpected diff");
    benchmark::DoNotOptimize(diff);
  }
}
void BM_diff_cli(benchmark::State& state) { run_cli(state, {{"diff", "HEAD", "--numstat"}}); }

// The viewer's first page: the count of the whole history and 50 commits.
void BM_history_library(benchmark::State& state) {
  auto& repo = large();
  for (auto _ : state) {
    auto opened = open_repository(repo.path);
    auto page = get_commit_log(opened->get(), 0, 50, std::nullopt, std::nullopt);
    if (!page || page->commits.size() != 50) state.SkipWithError("unexpected page");
    benchmark::DoNotOptimize(page);
  }
}
void BM_history_cli(benchmark::State& state) {
  run_cli(state, {{"rev-list", "--count", "--all"}, {"log", "-n", "50"}});
}

// After a formatter rewrote 5,000 files with the same bytes: only the first
// status after it should pay for reading them again. Each side starts from
// freshly touched files.
void touch_formatted_files() {
  static int round = 0;
  auto& repo = large();
  // A time in the past, different each round: a time ahead of the index
  // would keep the files racily clean and re-read on both sides.
  auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(++round);
  for (std::size_t i = 0; i < kFormatted; ++i) fs::last_write_time(repo.path / file_path(i * 4 + 1), earlier);
}
void BM_status_after_format_library(benchmark::State& state) {
  touch_formatted_files();
  BM_status_library(state);
}
void BM_status_after_format_cli(benchmark::State& state) {
  touch_formatted_files();
  BM_status_cli(state);
}

BENCHMARK(BM_status_library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_status_cli)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_diff_library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_diff_cli)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_history_library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_history_cli)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_status_after_format_library)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_status_after_format_cli)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace quaverlin::environment

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  for (const char* name : {"status", "diff", "history", "status_after_format"}) {
    reporter.ratio(fmt::format("BM_{}_library", name), fmt::format("BM_{}_cli", name),
                   fmt::format("{}: library / git (goal: at most 1.50x)", name));
  }
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
