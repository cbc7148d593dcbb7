// Moving a session line of 200 checkpoints, each changing 20 files, onto a
// moved base, against `git rebase` of the same 200 commits in a plain clone.
// git 2.39 has no `git replay`, and its rebase always writes the work tree,
// so our side does the same work: the replay of every commit in the bare
// repository and then the final step that brings the session's worktree to
// the rewritten tip; both end with the line rewritten and the files of its
// tip on disk. The replay alone is printed beside it. Each side runs once
// before it is measured. Ours is a library call, git a process; the ratio
// says so. Goal: within 3x of git.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support/ratio_reporter.hpp"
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

  struct Timed {
    Clock::duration replay{};
    Clock::duration total{};
  };

  // The whole base update: plan, replay of every commit, then the worktree
  // brought to the rewritten tip. Afterwards (not timed) the line and the
  // worktree are put back where they were, so every run does the same work.
  Timed base_update() {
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
    const auto replayed = Clock::now();
    if (auto done = base_update::finalize_base_update(project->bare, project->worktree(sid), **plan, tip); !done) {
      throw std::runtime_error(done.error().message);
    }
    const Timed timed{replayed - start, Clock::now() - start};
    project->git({"update-ref", (*plan)->line_refname, (*plan)->planned_tip});
    run_git(project->worktree(sid), {"read-tree", "-u", "--reset", "HEAD"});
    return timed;
  }

  Clock::duration git_rebase() {
    run_git(reference, {"checkout", "-q", "-B", "again", "work"});
    const auto start = Clock::now();
    run_git(reference, {"rebase", "-q", "origin/main"});
    return Clock::now() - start;
  }
};

Line& line() {
  static Line built;
  return built;
}

double replay_ms = 0;

void BM_BaseUpdateWithWorktree(benchmark::State& state) {
  auto& l = line();
  (void)l.base_update();
  double replay = 0;
  for (auto _ : state) {
    const auto timed = l.base_update();
    replay += std::chrono::duration<double>(timed.replay).count();
    state.SetIterationTime(std::chrono::duration<double>(timed.total).count());
  }
  replay_ms = 1000 * replay / static_cast<double>(state.iterations());
  state.counters["replay_alone_ms"] = replay_ms;
}

void BM_GitRebase(benchmark::State& state) {
  auto& l = line();
  (void)l.git_rebase();
  for (auto _ : state) state.SetIterationTime(std::chrono::duration<double>(l.git_rebase()).count());
}

BENCHMARK(BM_BaseUpdateWithWorktree)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitRebase)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::substrate::testing

// The program's ratios; the merge benchmarks beside these print theirs in
// their rows.
namespace quaverlin::semantic_merge {
void print_real_file_merge_ratios();
}

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter.then([](const quaverlin::bench::RatioReporter&) { quaverlin::semantic_merge::print_real_file_merge_ratios(); });
  reporter
      .ratio("BM_BaseUpdateWithWorktree", "BM_GitRebase",
             "200 commits onto a moved base, work tree written on both sides: replay + final checkout / git rebase "
             "(goal: at most 3x; ours a library call, git a process)")
      .then([](const quaverlin::bench::RatioReporter& r) {
        if (const auto git = r.seconds("BM_GitRebase"); git && *git > 0 && r.seconds("BM_BaseUpdateWithWorktree")) {
          std::printf("the replay alone (bare repository, no work tree): %.1f ms, %.2fx git rebase\n",
                      quaverlin::substrate::testing::replay_ms,
                      quaverlin::substrate::testing::replay_ms / 1000 / *git);
        }
      });
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
