// Checkpoint creation early and late in a session whose recording keeps
// growing, against `git add -A && git commit` of the same change in a plain
// clone of the same tree. Goal: within 1.5x of git, and flat in the
// session's length.
#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/substrate_fixture.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// The session is created under this id and each checkpoint request names it again, so both have to
// use the same constant.
constexpr std::string_view kSessionId = "11111111-2222-3333-4444-555555555555";
constexpr int kFiles = 1000;

// About ten kilobytes of terminal output per checkpoint.
std::string recording_since_last(int n) {
  // Each call returns a complete recording of its own, header line first, and not a continuation
  // of the text before it.
  std::string text = "{\"version\": 2, \"width\": 120, \"height\": 40, \"timestamp\": 1700000000}\n";
  for (int i = 0; i < 100; ++i) {
    // The doubled backslashes leave \r\n in the text as JSON escapes, so each event stays on one
    // line.
    text += "[" + std::to_string(n) + "." + std::to_string(i) + ", \"o\", \"compiling unit " + std::to_string(i) +
            " of checkpoint " + std::to_string(n) + "\\r\\n\"]\n";
  }
  return text;
}

// Holds the two sides being compared: the session's worktree and a plain clone with the same
// files. The counter saved is shared by both and makes each change differ from the last.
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
    // The files spread over 40 directories of 25: i = 45 becomes src/module5/file45.c.
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "src/module" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".c";
      const std::string text = "int value" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
      write_file(worktree / name, text);
      write_file(reference / name, text);
    }
    // Committed up front, so that the first timed git_commit() adds only the changing file and not
    // all 1,000.
    run_git(reference, {"add", "-A"});
    run_git(reference, {"commit", "-q", "-m", "files"});
  }

  // Writing the change and building the request happen before the clock starts; only the creation
  // call is timed. The counter moves on only after a success.
  Clock::duration checkpoint() {
    write_file(worktree / "src/changing.c", "int step = " + std::to_string(saved) + ";\n");
    checkpoint::CheckpointRequest request;
    request.worktree = worktree;
    request.session_id = std::string(kSessionId);
    request.title = "step " + std::to_string(saved);
    request.recording = recording_since_last(saved);
    request.scrollback = "scrollback at " + std::to_string(saved);
    request.recording_started_at_ms = 1700000000000;
    const auto start = Clock::now();
    auto row = checkpoint::substrate_create_checkpoint(request);
    const auto took = Clock::now() - start;
    if (!row) throw std::runtime_error(row.error().display());
    ++saved;
    return took;
  }

  // Relies on a checkpoint() between two calls to advance saved. Without it the file would keep
  // its content and git would find nothing to commit.
  Clock::duration git_commit() {
    write_file(reference / "src/changing.c", "int step = " + std::to_string(saved) + ";\n");
    const auto start = Clock::now();
    run_git(reference, {"add", "-A"});
    run_git(reference, {"commit", "-q", "-m", "step"});
    return Clock::now() - start;
  }
};

void BM_CheckpointCreation(benchmark::State& state) {
  Session session;
  // For nth = 200 the loop below makes 199 untimed checkpoints, so the 20 measured ones are
  // numbers 200 to 219; for nth = 1 it makes none.
  const int nth = static_cast<int>(state.range(0));
  while (session.saved < nth - 1) session.checkpoint();
  double ours = 0;
  double git = 0;
  for (auto _ : state) {
    const double took = std::chrono::duration<double>(session.checkpoint()).count();
    ours += took;
    git += std::chrono::duration<double>(session.git_commit()).count();
    // Only our side becomes the benchmark's reported time; git's time shows up in the counters
    // alone.
    state.SetIterationTime(took);
  }
  // A ratio of totals, not a mean of ratios: 0.6 s against 0.4 s over the run gives 1.5.
  state.counters["vs_git_add_commit"] = ours / git;
  state.counters["git_ms"] = 1000 * git / static_cast<double>(state.iterations());
}
// Manual time makes the library report what SetIterationTime was given, which leaves the
// interleaved git commits out. The fixed count keeps the measured stretch of the session the same
// on each run.
BENCHMARK(BM_CheckpointCreation)->Arg(1)->Arg(200)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::substrate::testing
