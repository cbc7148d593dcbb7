// A session's checkpoint list on a project with a long history, against
// `git log -n N` of the session's line in the same bare repository. The
// session holds nine checkpoints on top of a base of 1,000 or 50,000 commits
// (made with git fast-import); the listing reads the newest three, or all
// nine. Goal: within 2x of git, and the same whatever the length of the
// history below the line. The reference is a git process; the listing is a
// library call in this program. The newest checkpoint alone (limit 1), as
// the session list asks for it, is listed of sessions holding 10, 100 and
// 1,000 checkpoints against `git log -n 1`: goal within 2x at each, and flat
// in the number of checkpoints. The whole list, as the Timeline asks for it,
// of a session that also dropped a checkpoint (its payload stays, on no
// line), against `git log -n 9`: goal within 2x, and flat in the history.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support/ratio_reporter.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/checkpoint/list_checkpoints.hpp"
#include "substrate/substrate_fixture.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSessionId = "11111111-2222-3333-4444-555555555555";
constexpr int kCheckpoints = 9;

// The newest-checkpoint figures by checkpoints held: ours, git's (seconds).
std::map<int, std::pair<double, double>> newest;

struct Project {
  std::unique_ptr<SubstrateProject> project = std::make_unique<SubstrateProject>();
  std::string sid;
  fs::path worktree;
  std::string line;

  explicit Project(std::size_t history, int checkpoints = kCheckpoints) {
    quaverlin::testing::fast_import_history(project->origin, "main", history);
    project->git({"fetch", "-q", "origin"});
    sid = project->create_session(std::string(kSessionId));
    worktree = project->worktree(sid);
    for (int i = 0; i < checkpoints; ++i) {
      write_file(worktree / "src/changing.c", "int step = " + std::to_string(i) + ";\n");
      checkpoint::CheckpointRequest request;
      request.worktree = worktree;
      request.session_id = std::string(kSessionId);
      request.title = "step " + std::to_string(i);
      auto row = checkpoint::substrate_create_checkpoint(request);
      if (!row) throw std::runtime_error(row.error().display());
    }
    line = project->git({"for-each-ref", "--format=%(refname)", "--", "refs/quaverlin/sessions/" + sid + "/lines/"});
    while (!line.empty() && line.back() == '\n') line.pop_back();
  }

  // A checkpoint on top, then the line put back below it.
  void drop_a_checkpoint() {
    const std::string kept = project->git({"rev-parse", line});
    write_file(worktree / "src/changing.c", "int dropped;\n");
    checkpoint::CheckpointRequest request;
    request.worktree = worktree;
    request.session_id = std::string(kSessionId);
    request.title = "dropped";
    auto row = checkpoint::substrate_create_checkpoint(request);
    if (!row) throw std::runtime_error(row.error().display());
    project->git({"update-ref", line, kept.substr(0, 40)});
  }
};

Project& project_with(std::size_t history, int checkpoints = kCheckpoints) {
  static std::map<std::pair<std::size_t, int>, std::unique_ptr<Project>> made;
  auto& slot = made[{history, checkpoints}];
  if (!slot) slot = std::make_unique<Project>(history, checkpoints);
  return *slot;
}

void BM_ListCheckpoints(benchmark::State& state) {
  auto& p = project_with(static_cast<std::size_t>(state.range(0)));
  const std::int64_t limit = state.range(1);
  std::size_t listed = 0;
  for (auto _ : state) {
    auto rows = checkpoint::list_substrate_checkpoints(p.worktree, kSessionId, limit);
    if (!rows) {
      state.SkipWithError(rows.error().display().c_str());
      return;
    }
    listed = rows->size();
  }
  if (listed != static_cast<std::size_t>(limit)) state.SkipWithError("the listing missed checkpoints");
}

void BM_GitLog(benchmark::State& state) {
  auto& p = project_with(static_cast<std::size_t>(state.range(0)));
  const std::string count = std::to_string(state.range(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.project->git({"log", "-n", count, "--format=%H %an %at %B", p.line, "--"}));
  }
}

void arguments(benchmark::internal::Benchmark* b) {
  for (std::int64_t history : {1'000, 50'000}) {
    for (std::int64_t limit : {3, kCheckpoints}) b->Args({history, limit});
  }
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ListCheckpoints)->Apply(arguments);
BENCHMARK(BM_GitLog)->Apply(arguments);

// Every checkpoint, with no limit: the walk of the whole listing.
void BM_ListAllCheckpoints(benchmark::State& state) {
  static std::map<std::size_t, std::unique_ptr<Project>> made;
  auto& slot = made[static_cast<std::size_t>(state.range(0))];
  if (!slot) {
    slot = std::make_unique<Project>(static_cast<std::size_t>(state.range(0)));
    slot->drop_a_checkpoint();
  }
  std::size_t listed = 0;
  for (auto _ : state) {
    auto rows = checkpoint::list_substrate_checkpoints(slot->worktree, kSessionId, std::nullopt);
    if (!rows) {
      state.SkipWithError(rows.error().display().c_str());
      return;
    }
    listed = rows->size();
  }
  if (listed != static_cast<std::size_t>(kCheckpoints)) state.SkipWithError("the listing missed checkpoints");
}
BENCHMARK(BM_ListAllCheckpoints)->Arg(1'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// The newest of n checkpoints, and git's newest commit of the same line,
// in turns on the same repository.
void BM_ListNewestCheckpoint(benchmark::State& state) {
  auto& p = project_with(1'000, static_cast<int>(state.range(0)));
  double ours = 0, git = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto rows = checkpoint::list_substrate_checkpoints(p.worktree, kSessionId, 1);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!rows || rows->size() != 1) {
      state.SkipWithError(rows ? "the listing missed the newest checkpoint" : rows.error().display().c_str());
      return;
    }
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(p.project->git({"log", "-n", "1", "--format=%H %an %at %B", p.line, "--"}));
    git += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ours += took;
    state.SetIterationTime(took);
  }
  newest[static_cast<int>(state.range(0))] = {ours / static_cast<double>(state.iterations()),
                                              git / static_cast<double>(state.iterations())};
}
BENCHMARK(BM_ListNewestCheckpoint)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::substrate::testing

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  for (int history : {1'000, 50'000}) {
    for (int limit : {3, 9}) {
      reporter.ratio(fmt::format("BM_ListCheckpoints/{}/{}", history, limit), fmt::format("BM_GitLog/{}/{}", history, limit),
                     fmt::format("{} checkpoints over {} commits: listing (library) / git log -n {} (process) (goal: at most 2x)",
                                 limit, history, limit));
    }
  }
  reporter.ratio("BM_ListCheckpoints/50000/9", "BM_ListCheckpoints/1000/9",
                 "listing over 50,000 commits / over 1,000 (goal: about 1x)");
  for (int history : {1'000, 50'000}) {
    reporter.ratio(fmt::format("BM_ListAllCheckpoints/{}", history), fmt::format("BM_GitLog/{}/9", history),
                   fmt::format("every checkpoint over {} commits, one dropped: listing (library) / git log -n 9 "
                               "(process) (goal: at most 2x)",
                               history));
  }
  reporter.ratio("BM_ListAllCheckpoints/50000", "BM_ListAllCheckpoints/1000",
                 "every checkpoint over 50,000 commits / over 1,000 (goal: about 1x)");
  reporter.then([](const quaverlin::bench::RatioReporter&) {
    for (const auto& [held, figures] : quaverlin::substrate::testing::newest) {
      std::printf("newest of %d checkpoints: listing (library) / git log -n 1 (process): %.2fx (%.2f ms vs %.2f ms; goal 2x)\n",
                  held, figures.first / figures.second, figures.first * 1e3, figures.second * 1e3);
    }
  });
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
