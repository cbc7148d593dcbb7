// A session's checkpoint list on a project with a long history, against
// `git log -n N` of the session's line in the same bare repository. The
// session holds nine checkpoints on top of a base of 1,000 or 50,000 commits
// (made with git fast-import); the listing reads the newest three, or all
// nine. Goal: within 2x of git, and the same whatever the length of the
// history below the line. The reference is a git process; the listing is a
// library call in this program.
#include <cstdint>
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

struct Project {
  std::unique_ptr<SubstrateProject> project = std::make_unique<SubstrateProject>();
  std::string sid;
  fs::path worktree;
  std::string line;

  explicit Project(std::size_t history) {
    quaverlin::testing::fast_import_history(project->origin, "main", history);
    project->git({"fetch", "-q", "origin"});
    sid = project->create_session(std::string(kSessionId));
    worktree = project->worktree(sid);
    for (int i = 0; i < kCheckpoints; ++i) {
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
};

Project& project_with(std::size_t history) {
  static std::map<std::size_t, std::unique_ptr<Project>> made;
  auto& slot = made[history];
  if (!slot) slot = std::make_unique<Project>(history);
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
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
