// The diff of a whole worktree a user opens (the changes view): one
// `get_workspace_changes` over the web remote's websocket, timed until its
// whole reply has arrived, against `git diff HEAD` of the same worktree with
// its untracked files added with intent to add (in a copy of the index, so
// the session's own stays as it was), a process as a user runs it. The path
// it replaces, `get_workspace_status` and then one `get_workspace_diff` per
// file, is timed too. They take turns in each iteration, on 5,000 files of
// which 250 changed (200 edited, 25 deleted, 25 new and untracked).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support/kept_fixture.hpp"
#include "bench_support/remote_client.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "checkpoint_commands/checkpoint_fixture.hpp"
#include "platform/process.hpp"

namespace quaverlin::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 5000;
constexpr int kEdited = 200, kDeleted = 25, kAdded = 25;

std::string file_name(int i) { return "src/m" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt"; }

std::string file_text(int i, bool edited) {
  std::string text;
  for (int line = 0; line < 40; ++line) {
    text += "line " + std::to_string(line) + " of file " + std::to_string(i);
    if (edited && (line == 7 || line == 30)) text += " changed";
    text += '\n';
  }
  return text;
}

struct Tree {
  std::unique_ptr<checkpoint_commands::CheckpointRemote> fx;
  std::unique_ptr<bench_support::RemoteClient> socket;
  fs::path index;  // the copy git's reference runs on
  std::vector<std::string> paths;  // the changed files, as the status lists them

  Tree() {
    fx = std::make_unique<checkpoint_commands::CheckpointRemote>([](testing::RepoBuilder& repo) {
      for (int i = 0; i < kFiles; ++i) repo.write(file_name(i), file_text(i, false));
      repo.commit("5,000 files");
    });
    for (int i = 0; i < kEdited; ++i) fx->write(file_name(i * 20), file_text(i * 20, true));
    for (int i = 0; i < kDeleted; ++i) fs::remove(fx->worktree / file_name(i * 20 + 7));
    for (int i = 0; i < kAdded; ++i) fx->write("new/n" + std::to_string(i) + ".txt", file_text(kFiles + i, false));
    index = fx->worktree.parent_path() / "reference.index";
    const std::string git_dir = git({"rev-parse", "--absolute-git-dir"}, false).stdout_text;
    fs::copy_file(fs::path(git_dir.substr(0, git_dir.size() - 1)) / "index", index,
                  fs::copy_options::overwrite_existing);
    git({"add", "-N", "--", "."}, true);
    socket = std::make_unique<bench_support::RemoteClient>(fx->remote.server->port(), fx->remote.server->ws_token());
  }

  platform::ProcessOutput git(std::vector<std::string> args, bool on_copy) {
    platform::ProcessSpec spec;
    spec.program = "git";
    spec.args = std::move(args);
    spec.cwd = fx->worktree;
    if (on_copy) spec.env["GIT_INDEX_FILE"] = index.string();
    auto run = platform::run_process(spec);
    if (!run || !run->success()) throw std::runtime_error("git failed");
    return std::move(*run);
  }

  std::string session_params(const std::string& more = "") const {
    return R"({"session_id":)" + web_remote::json_string(checkpoint_commands::kSessionId) + more + "}";
  }
};

Tree& tree() {
  return bench::kept_fixture<Tree>();
}

template <typename F>
double seconds_of(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double g_git = 0;
std::size_t g_git_bytes = 0;

// The one call, git's diff in turns.
void BM_WorkspaceChanges(benchmark::State& state) {
  auto& t = tree();
  std::string reply;
  double git = 0;
  t.socket->call("get_workspace_changes", t.session_params());
  t.git({"diff", "HEAD", "--no-color"}, true);
  for (auto _ : state) {
    const double took = seconds_of([&] { reply = t.socket->call("get_workspace_changes", t.session_params()); });
    if (reply.find(R"("changeCount":)" + std::to_string(kEdited + kDeleted + kAdded)) == std::string::npos) {
      state.SkipWithError(("unexpected answer: " + reply.substr(0, 300)).c_str());
      return;
    }
    git += seconds_of([&] { g_git_bytes = t.git({"diff", "HEAD", "--no-color"}, true).stdout_text.size(); });
    state.SetIterationTime(took);
  }
  g_git = git / static_cast<double>(state.iterations());
  state.counters["reply_KiB"] = static_cast<double>(reply.size()) / 1024;
  state.counters["git_patch_KiB"] = static_cast<double>(g_git_bytes) / 1024;
  state.SetLabel("ours: the command over the web remote to its whole reply; git: a process");
}
BENCHMARK(BM_WorkspaceChanges)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GitDiffHeadIntentToAdd(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(g_git);
}
BENCHMARK(BM_GitDiffHeadIntentToAdd)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The path the one call replaces: the status, then each file's diff.
void BM_StatusThenEachFile(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) {
    const std::string status = t.socket->call("get_workspace_status", t.session_params());
    std::size_t calls = 0;
    for (std::size_t at = status.find(R"("path":")"); at != std::string::npos; at = status.find(R"("path":")", at + 1)) {
      const std::size_t begin = at + 8, end = status.find('"', begin);
      const std::string more = R"(,"file_path":)" + web_remote::json_string(status.substr(begin, end - begin)) +
                               R"(,"mode":"unified")";
      t.socket->call("get_workspace_diff", t.session_params(more));
      ++calls;
    }
    if (calls != kEdited + kDeleted + kAdded) {
      state.SkipWithError("unexpected status");
      return;
    }
  }
  state.SetLabel("get_workspace_status, then get_workspace_diff per file, over the web remote");
}
BENCHMARK(BM_StatusThenEachFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::bench

int main(int argc, char** argv) {
  // The session fixture clones through the test client in the source tree.
  ::setenv("QUAVERLIN_TEST_SOURCE_DIR", QUAVERLIN_SOURCE_DIR, 0);
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_WorkspaceChanges", "BM_GitDiffHeadIntentToAdd",
                 "get_workspace_changes over the web remote / git diff HEAD (untracked intent-to-add), 250 of 5,000 "
                 "files changed (goal 1.5x)");
  reporter.ratio("BM_StatusThenEachFile", "BM_GitDiffHeadIntentToAdd",
                 "status + 250 get_workspace_diff over the web remote / git diff HEAD (the path it replaces)");
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
