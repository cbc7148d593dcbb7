// Blame of a file at HEAD against `git blame --porcelain` on the same
// repository, equally warm: each side runs once before its measurement (the
// repository's files in the page cache, git's program in memory), then as
// many times as the benchmark library asks, and the mean of one is set
// against the mean of the other. Ours is a library call in this process, git
// a process (its start included, as a caller pays it); each ratio says so.
//
// Two histories: 1,000 lines grown over 20 commits, and 5,000 lines of which
// 200 commits each rewrite 25 scattered lines.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support/ratio_reporter.hpp"
#include "environment/file_history.hpp"
#include "environment/repository.hpp"
#include "platform/process.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::environment {
namespace {

namespace fs = std::filesystem;

struct Shape {
  int lines;
  int commits;
};

// Shape 0: each commit adds 50 lines; shape 1: each commit rewrites 25 lines
// spread over the file.
constexpr Shape kShapes[] = {{1000, 20}, {5000, 200}};

std::string history_stream(int shape) {
  const auto [lines, commits] = kShapes[shape];
  std::vector<std::string> text;
  std::string s;
  auto commit = [&](int c) {
    std::string body;
    for (const auto& line : text) body += line + "\n";
    s += fmt::format("commit refs/heads/main\ncommitter Bench <bench@example.test> {} +0000\ndata {}\ncommit {}\n",
                     1'600'000'000 + c * 60, fmt::format("commit {}", c).size(), c);
    s += fmt::format("M 100644 inline f.txt\ndata {}\n{}\n", body.size(), body);
  };
  if (shape == 0) {
    for (int c = 0; c < commits; ++c) {
      for (int l = 0; l < lines / commits; ++l) text.push_back(fmt::format("line {}-{}", c, l));
      commit(c);
    }
  } else {
    for (int l = 0; l < lines; ++l) text.push_back(fmt::format("original line {}", l));
    commit(0);
    for (int c = 1; c < commits; ++c) {
      for (int k = 0; k < 25; ++k) {
        const int l = (c * 97 + k * 199) % lines;
        text[static_cast<std::size_t>(l)] = fmt::format("line {} as commit {} left it", l, c);
      }
      commit(c);
    }
  }
  return s;
}

struct Repositories {
  testing::TempDir dir;
  std::map<int, fs::path> paths;

  const fs::path& at(int shape) {
    if (auto found = paths.find(shape); found != paths.end()) return found->second;
    testing::isolate_git_configuration();
    const fs::path path = dir / fmt::format("repo{}", shape);
    testing::RepoBuilder::init(path);
    testing::run_git(path, {"fast-import", "--quiet"}, history_stream(shape));
    testing::run_git(path, {"checkout", "-q", "-f", "main"});
    return paths.emplace(shape, path).first->second;
  }
};

Repositories& repositories() {
  static Repositories r;
  return r;
}

void BM_BlameLibrary(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const auto& path = repositories().at(shape);
  auto opened = open_repository(path);
  if (!opened) {
    state.SkipWithError("cannot open the repository");
    return;
  }
  // The warm-up run, as git gets one.
  if (auto lines = blame_file_at_head(opened->get(), "f.txt"); !lines || lines->size() != static_cast<std::size_t>(kShapes[shape].lines)) {
    state.SkipWithError("unexpected blame");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(blame_file_at_head(opened->get(), "f.txt"));
}

void BM_GitBlame(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"blame", "--porcelain", "--", "f.txt"};
  spec.cwd = repositories().at(shape);
  if (auto warm = platform::run_process(spec); !warm || !warm->success()) {
    state.SkipWithError("git blame failed");
    return;
  }
  for (auto _ : state) {
    auto run = platform::run_process(spec);
    if (!run || !run->success()) state.SkipWithError("git blame failed");
    benchmark::DoNotOptimize(run);
  }
}

BENCHMARK(BM_BlameLibrary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitBlame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::environment

int main(int argc, char** argv) {
  using quaverlin::environment::kShapes;
  quaverlin::bench::RatioReporter reporter;
  for (int shape = 0; shape < 2; ++shape) {
    reporter.ratio(fmt::format("BM_BlameLibrary/{}", shape), fmt::format("BM_GitBlame/{}", shape),
                   fmt::format("blame of {} lines over {} commits: blame_file_at_head / git blame --porcelain, mean "
                               "of warm runs (ours a library call, git a process)",
                               kShapes[shape].lines, kShapes[shape].commits));
  }
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
