// Replaying a session line of 200 checkpoints, each changing 20 files, onto
// a moved base, against `git rebase` of the same 200 commits in a plain
// clone. Goal: within 3x of git.
#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "substrate/base_update/base_update.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/substrate_fixture.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kSessionId = "22222222-3333-4444-5555-666666666666";
constexpr int kCheckpoints = 200;
constexpr int kFilesPerCheckpoint = 20;

std::string file_name(int checkpoint, int file) {
  return "src/area" + std::to_string(file) + "/unit" + std::to_string(checkpoint % 10) + ".txt";
}

struct Line {
  std::unique_ptr<SubstrateProject> project = std::make_unique<SubstrateProject>();
  std::string sid;
  fs::path reference;

  Line() {
    sid = project->create_session(std::string(kSessionId));
    const fs::path worktree = project->worktree(sid);
    reference = project->temp / "reference";
    run_git(project->temp.path(), {"clone", "-q", "--", project->origin.string(), reference.string()});
    run_git(reference, {"checkout", "-q", "-b", "work"});
    for (int c = 0; c < kCheckpoints; ++c) {
      for (int f = 0; f < kFilesPerCheckpoint; ++f) {
        const std::string text = "checkpoint " + std::to_string(c) + " file " + std::to_string(f) + "\n";
        write_file(worktree / file_name(c, f), text);
        write_file(reference / file_name(c, f), text);
      }
      checkpoint::CheckpointRequest request;
      request.worktree = worktree;
      request.session_id = std::string(kSessionId);
      request.title = "step " + std::to_string(c);
      if (auto row = checkpoint::substrate_create_checkpoint(request); !row) throw std::runtime_error(row.error().display());
      run_git(reference, {"add", "-A"});
      run_git(reference, {"commit", "-q", "-m", "step " + std::to_string(c)});
    }
    // The base moves on with a file neither line touches.
    auto upstream = RepoBuilder::clone(project->origin.string(), project->temp / "upstream");
    upstream.commit_file("upstream.txt", "from upstream\n", "upstream work");
    upstream.git({"push", "-q", "origin", "main"});
    project->git({"fetch", "-q", "origin"});
    project->git({"update-ref", "refs/heads/main", project->git({"rev-parse", "refs/remotes/origin/main"}).substr(0, 40)});
    run_git(reference, {"fetch", "-q", "origin"});
  }

  Clock::duration replay() {
    const auto start = Clock::now();
    auto plan = base_update::plan_base_update_replay(project->bare, sid, "main");
    if (!plan || !*plan) throw std::runtime_error("no plan");
    std::string tip = (*plan)->new_base;
    const auto& commits = (*plan)->replay_commits;
    for (std::size_t i = 0; i < commits.size(); ++i) {
      base_update::RewriteRequest request{tip, commits[i], 1700000000000, {}, commits.size(), "device"};
      auto outcome = base_update::rewrite_line_commit(project->bare, **plan, request);
      if (!outcome) throw std::runtime_error(outcome.error().message);
      tip = std::get<base_update::Rewritten>(*outcome).rewritten_commit;
    }
    return Clock::now() - start;
  }

  Clock::duration git_rebase() {
    run_git(reference, {"checkout", "-q", "-B", "again", "work"});
    const auto start = Clock::now();
    run_git(reference, {"rebase", "-q", "origin/main"});
    return Clock::now() - start;
  }
};

void BM_ReplayLineOntoNewBase(benchmark::State& state) {
  Line line;
  double ours = 0, git = 0;
  for (auto _ : state) {
    const double took = std::chrono::duration<double>(line.replay()).count();
    ours += took;
    git += std::chrono::duration<double>(line.git_rebase()).count();
    state.SetIterationTime(took);
  }
  state.counters["vs_git_rebase"] = ours / git;
  state.counters["git_ms"] = 1000 * git / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReplayLineOntoNewBase)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::substrate::testing
