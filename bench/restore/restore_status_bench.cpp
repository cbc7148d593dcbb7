// A restore and the worktree's status on a session of one 50 MB file among
// 5,000 small ones, against `git checkout` and `git status --porcelain=v2
// -uall` in a plain clone holding the same two commits (git run as a
// process, ours a library call, so the reference also pays a process start).
// Both sides take turns in one loop (A B A B, after one untimed turn each,
// so both are equally warm), and each reports the median of its turns; the
// restores go back and forth between two checkpoints that differ in 50 small
// files, the big file staying as it is. The status is timed twice: just
// after each restore, and later, as the Changes pane meets it once the
// restore is more than a second old (a kept listing of git's configuration
// is trusted only for files older than that). Goal: within 1.5x of git for
// each.
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_support/percentile.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/workspace/workspace_status.hpp"
#include "substrate/worktree/restore.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kSessionId = "22222222-3333-4444-5555-666666666666";
constexpr int kFiles = 5'000;
constexpr std::size_t kBigBytes = 50u << 20;
constexpr int kTurns = 15;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string small_name(int i) { return "src/module" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".c"; }

struct BigSession {
  std::unique_ptr<SubstrateProject> project = std::make_unique<SubstrateProject>();
  std::string sid;
  fs::path worktree;
  fs::path reference;
  std::string first, second;          // checkpoints
  std::string git_first, git_second;  // the clone's commits

  BigSession() {
    sid = project->create_session(std::string(kSessionId));
    worktree = project->worktree(sid);
    reference = project->temp / "reference";
    run_git(project->temp.path(), {"clone", "-q", "--", project->origin.string(), reference.string()});
    std::string big(kBigBytes, '\0');
    std::mt19937_64 random(48);
    for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
      const auto word = random();
      std::memcpy(big.data() + i, &word, 8);
    }
    for (const fs::path& root : {worktree, reference}) {
      write_file(root / "assets/big.bin", big);
      for (int i = 0; i < kFiles; ++i) write_file(root / small_name(i), "int value" + std::to_string(i) + ";\n");
    }
    first = save("files");
    git_first = commit("files");
    for (const fs::path& root : {worktree, reference}) {
      for (int i = 0; i < 50; ++i) write_file(root / small_name(i * 97), "int changed" + std::to_string(i) + ";\n");
    }
    second = save("changed");
    git_second = commit("changed");
  }

  std::string save(const std::string& title) {
    checkpoint::CheckpointRequest request;
    request.worktree = worktree;
    request.session_id = std::string(kSessionId);
    request.title = title;
    auto row = checkpoint::substrate_create_checkpoint(request);
    if (!row) throw std::runtime_error(row.error().display());
    return row->id;
  }

  std::string commit(const std::string& title) {
    run_git(reference, {"add", "-A"});
    run_git(reference, {"commit", "-q", "-m", title});
    std::string id = run_git(reference, {"rev-parse", "HEAD"});
    id.pop_back();
    return id;
  }

  Clock::duration restore(const std::string& id) {
    const auto start = Clock::now();
    auto line = worktree::restore_worktree_to_checkpoint(project->bare, project->home, sid, id);
    const auto took = Clock::now() - start;
    if (!line) throw std::runtime_error(line.error().message);
    return took;
  }

  Clock::duration git_checkout(const std::string& id) {
    const auto start = Clock::now();
    run_git(reference, {"checkout", "-q", "--detach", id});
    return Clock::now() - start;
  }
};

BigSession& session() {
  static BigSession one;
  return one;
}

double g_git_restore = 0;
double g_git_status = 0;
double g_git_status_after_restore = 0;

// Each side's median of `kTurns` turns; `ours` and `theirs` take one turn
// each (the first pair untimed) and return the seconds it took.
template <typename Ours, typename Theirs>
std::pair<double, double> medians_in_turns(Ours ours, Theirs theirs) {
  (void)ours(0);
  (void)theirs(0);
  std::vector<double> our_times;
  std::vector<double> their_times;
  for (int turn = 1; turn <= kTurns; ++turn) {
    our_times.push_back(ours(turn));
    their_times.push_back(theirs(turn));
  }
  return {bench_support::percentile(our_times, 0.5), bench_support::percentile(their_times, 0.5)};
}

void BM_RestoreBigFile(benchmark::State& state) {
  BigSession& s = session();
  for (auto _ : state) {
    // Odd turns go to the first checkpoint, even ones back to the second.
    const auto [ours, git] = medians_in_turns(
        [&](int turn) { return seconds(s.restore(turn % 2 == 1 ? s.first : s.second)); },
        [&](int turn) { return seconds(s.git_checkout(turn % 2 == 1 ? s.git_first : s.git_second)); });
    state.SetIterationTime(ours);
    g_git_restore = git;
  }
}
BENCHMARK(BM_RestoreBigFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GitCheckoutBigFile(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(g_git_restore);
}
BENCHMARK(BM_GitCheckoutBigFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Status turns on both sides, each after its own untimed step (`before_ours`
// and `before_git` take the turn's number); ours must find `changes` files.
template <typename BeforeOurs, typename BeforeGit>
void time_statuses(benchmark::State& state, std::size_t changes, double& git_median, BeforeOurs before_ours,
                   BeforeGit before_git) {
  BigSession& s = session();
  for (auto _ : state) {
    bool expected = true;
    const auto [ours, git] = medians_in_turns(
        [&](int turn) {
          before_ours(turn);
          const auto start = Clock::now();
          auto status = workspace::substrate_worktree_status(s.worktree, s.sid);
          const auto took = Clock::now() - start;
          expected = expected && status && status->change_count == changes;
          return seconds(took);
        },
        [&](int turn) {
          before_git(turn);
          const auto start = Clock::now();
          benchmark::DoNotOptimize(run_git(s.reference, {"status", "--porcelain=v2", "-uall"}));
          return seconds(Clock::now() - start);
        });
    if (!expected) {
      state.SkipWithError("unexpected status");
      return;
    }
    state.SetIterationTime(ours);
    git_median = git;
  }
}

// The Changes pane's status just after a restore (the restore and the
// checkout untimed): the index at HEAD is built anew for the new HEAD, and
// git's configuration is listed again, as what the restore wrote is younger
// than a second.
void BM_StatusAfterRestore(benchmark::State& state) {
  BigSession& s = session();
  time_statuses(
      state, 0, g_git_status_after_restore, [&](int turn) { (void)s.restore(turn % 2 == 1 ? s.first : s.second); },
      [&](int turn) { (void)s.git_checkout(turn % 2 == 1 ? s.git_first : s.git_second); });
}
BENCHMARK(BM_StatusAfterRestore)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GitStatusAfterCheckout(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(g_git_status_after_restore);
}
BENCHMARK(BM_GitStatusAfterCheckout)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The Changes pane's status with one small file edited on both sides, as
// the pane meets it once the restores before are more than a second old.
void BM_StatusBigFile(benchmark::State& state) {
  BigSession& s = session();
  write_file(s.worktree / small_name(1), "int edited;\n");
  write_file(s.reference / small_name(1), "int edited;\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  time_statuses(state, 1, g_git_status, [](int) {}, [](int) {});
}
BENCHMARK(BM_StatusBigFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GitStatusBigFile(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(g_git_status);
}
BENCHMARK(BM_GitStatusBigFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::substrate::testing

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_RestoreBigFile", "BM_GitCheckoutBigFile",
                 "restore (library call) / git checkout, medians of 15 turns each, a 50 MB file among 5,000 small "
                 "ones, 50 files differ");
  reporter.ratio("BM_StatusAfterRestore", "BM_GitStatusAfterCheckout",
                 "worktree status just after a restore / git status --porcelain=v2 -uall just after git checkout, "
                 "medians of 15 turns each, a 50 MB file among 5,000");
  reporter.ratio("BM_StatusBigFile", "BM_GitStatusBigFile",
                 "worktree status (library call) / git status --porcelain=v2 -uall, medians of 15 turns each, a 50 MB "
                 "file among 5,000");
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
