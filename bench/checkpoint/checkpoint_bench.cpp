// Checkpoint creation on 20,000 files, early and late in a session whose
// recording keeps growing, against `git add -A && git commit` of the same
// one-file change in a plain clone of the same tree (git run as a process,
// the checkpoint a library call, so the reference also pays two process
// starts). Both sides alternate in one loop, equally warm. The first
// checkpoint of a fresh session on a base of those 20,000 files, with 250
// files changed, is timed too, against the same 250 changes committed in the
// clone.
// Goal: within 1.5x of git, first and later, and flat in the session's length.
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support/ratio_reporter.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/substrate_fixture.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kSessionId = "11111111-2222-3333-4444-555555555555";
constexpr int kFiles = 20'000;

// About ten kilobytes of terminal output per checkpoint.
std::string recording_since_last(int n) {
  std::string text = "{\"version\": 2, \"width\": 120, \"height\": 40, \"timestamp\": 1700000000}\n";
  for (int i = 0; i < 100; ++i) {
    text += "[" + std::to_string(n) + "." + std::to_string(i) + ", \"o\", \"compiling unit " + std::to_string(i) +
            " of checkpoint " + std::to_string(n) + "\\r\\n\"]\n";
  }
  return text;
}

struct Session {
  std::unique_ptr<SubstrateProject> project = std::make_unique<SubstrateProject>();
  std::string sid;
  fs::path worktree;
  fs::path reference;  // a plain clone holding the same files
  int saved = 0;

  Session() {
    sid = project->create_session(std::string(kSessionId));
    worktree = project->worktree(sid);
    reference = project->temp / "reference";
    run_git(project->temp.path(), {"clone", "-q", "--", project->origin.string(), reference.string()});
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "src/module" + std::to_string(i % 200) + "/file" + std::to_string(i) + ".c";
      const std::string text = "int value" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
      write_file(worktree / name, text);
      write_file(reference / name, text);
    }
    run_git(reference, {"add", "-A"});
    run_git(reference, {"commit", "-q", "-m", "files"});
    // The first checkpoint reads every file once, as git's first add did.
    checkpoint();
  }

  Clock::duration checkpoint() {
    write_file(worktree / "src/changing.c", "int step = " + std::to_string(saved) + ";\n");
    checkpoint::CheckpointRequest request;
    request.worktree = worktree;
    request.session_id = std::string(kSessionId);
    request.title = "step " + std::to_string(saved);
    // What the terminal's capture leaves: the tape moved into a file.
    request.recording = project->temp / "captured.cast";
    write_file(*request.recording, recording_since_last(saved));
    request.scrollback = "scrollback at " + std::to_string(saved);
    request.recording_started_at_ms = 1700000000000;
    const auto start = Clock::now();
    auto row = checkpoint::substrate_create_checkpoint(request);
    const auto took = Clock::now() - start;
    if (!row) throw std::runtime_error(row.error().display());
    ++saved;
    return took;
  }

  Clock::duration git_commit() {
    write_file(reference / "src/changing.c", "int step = " + std::to_string(saved) + ";\n");
    const auto start = Clock::now();
    run_git(reference, {"add", "-A"});
    run_git(reference, {"commit", "-q", "-m", "step"});
    return Clock::now() - start;
  }
};

// One session for every run: late runs continue where early ones stopped.
Session& session() {
  static Session one;
  return one;
}

// The clone's 20,000 files become the project's base, so a new session's
// worktree starts with all of them (once).
void base_holds_the_files(Session& s) {
  static const bool pushed = [&] {
    run_git(s.reference, {"push", "-q", "origin", "HEAD:main"});
    s.project->git({"fetch", "-q", "origin"});
    s.project->git({"update-ref", "refs/heads/main", "refs/remotes/origin/main"});
    return true;
  }();
  (void)pushed;
}

// 250 of the files, changed the same way in a worktree and in the clone.
void change_files(const fs::path& root, int round) {
  for (int i = 0; i < 250; ++i) {
    const int n = i * 80 + round;
    const std::string name = "src/module" + std::to_string(n % 200) + "/file" + std::to_string(n) + ".c";
    write_file(root / name, "int value" + std::to_string(n) + " = -" + std::to_string(round) + ";\n");
  }
}

double g_git_first_seconds = 0;

void BM_FirstCheckpoint(benchmark::State& state) {
  Session& s = session();
  base_holds_the_files(s);
  double git = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    const std::string id = "11111111-2222-3333-4444-" + std::to_string(900000000000 + round);
    const std::string sid = s.project->create_session(id);
    const fs::path worktree = s.project->worktree(sid);
    change_files(worktree, round);
    checkpoint::CheckpointRequest request;
    request.worktree = worktree;
    request.session_id = id;
    request.title = "first";
    const auto start = Clock::now();
    auto row = checkpoint::substrate_create_checkpoint(request);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!row) throw std::runtime_error(row.error().display());

    change_files(s.reference, round);
    const auto git_start = Clock::now();
    run_git(s.reference, {"add", "-A"});
    run_git(s.reference, {"commit", "-q", "-m", "first"});
    git += std::chrono::duration<double>(Clock::now() - git_start).count();
  }
  g_git_first_seconds = git / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FirstCheckpoint)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GitAddCommitFirst(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(g_git_first_seconds);
}
BENCHMARK(BM_GitAddCommitFirst)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each run's git time by its argument, reported as the reference of that run.
std::map<int, double> g_git_seconds;

void BM_Checkpoint(benchmark::State& state) {
  Session& s = session();
  const int nth = static_cast<int>(state.range(0));
  while (s.saved < nth - 1) s.checkpoint();
  double git = 0;
  for (auto _ : state) {
    state.SetIterationTime(std::chrono::duration<double>(s.checkpoint()).count());
    git += std::chrono::duration<double>(s.git_commit()).count();
  }
  g_git_seconds[nth] = git / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Checkpoint)->Arg(2)->Arg(200)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The git side of the run before it, measured in that run's loop.
void BM_GitAddCommit(benchmark::State& state) {
  const double seconds = g_git_seconds[static_cast<int>(state.range(0))];
  for (auto _ : state) state.SetIterationTime(seconds);
}
BENCHMARK(BM_GitAddCommit)->Arg(2)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::substrate::testing

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_FirstCheckpoint", "BM_GitAddCommitFirst",
                 "first checkpoint of a session (library call) / git add -A && git commit, 20,000 files, 250 changed");
  reporter.ratio("BM_Checkpoint/2", "BM_GitAddCommit/2", "checkpoint (library call) / git add -A && git commit, 20,000 files, early");
  reporter.ratio("BM_Checkpoint/200", "BM_GitAddCommit/200", "checkpoint (library call) / git add -A && git commit, 20,000 files, late");
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
