// Opening a session end to end (`create_session`: branch name, substrate
// refs, a worktree of 2,000 files, record, row, event) against what git needs
// for a worktree of the same repository: `git fetch` from the same origin
// over HTTP and `git worktree add`. The ratio is printed at the end.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_support/ratio_reporter.hpp"
#include "commands/app_fixture.hpp"
#include "db/environments.hpp"
#include "platform/process.hpp"
#include "projects/clone.hpp"
#include "session_commands/session_launch.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/ids.hpp"
#include "support/git_http_server.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::session_commands {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kFiles = 2'000;

bool git_ok(const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  auto out = platform::run_process(spec);
  return out && out->success();
}

// An origin with 2,000 files on main, served over HTTP on 127.0.0.1 under an
// owner's folder, as a forge names a repository (a session's branch needs it).
struct Origin {
  testing::TempDir dir;
  std::unique_ptr<testing::GitHttpServer> server;
  Origin() {
    testing::isolate_git_configuration();
    const fs::path bare = dir.path() / "bench" / "widget.git";
    testing::run_git(dir.path(), {"init", "--quiet", "--bare", "--initial-branch=main", bare.string()});
    std::string s = "commit refs/heads/main\ncommitter Bench <bench@example.test> 1600000000 +0000\ndata 6\nfiles\n";
    for (std::size_t f = 0; f < kFiles; ++f) {
      const std::string text = fmt::format("file {}\nsecond line\n", f);
      s += fmt::format("M 100644 inline src/d{:02}/file{:05}.txt\ndata {}\n{}\n", f % 40, f, text.size(), text);
    }
    testing::run_git(bare, {"--git-dir", bare.string(), "fast-import", "--quiet"}, s);
    server = std::make_unique<testing::GitHttpServer>(testing::GitHttpServerOptions{dir.path()});
  }
  [[nodiscard]] std::string url() const { return server->url("bench/widget.git"); }
};

Origin& origin() {
  static Origin o;
  return o;
}

void BM_CreateSession(benchmark::State& state) {
  testing::AppFixture app;
  auto config = app.state().settings()->current();
  config.repositories.clone_directory = (app.env().root() / "repos").string();
  app.state().publish_settings(config);
  auto project = projects::clone_repository(app.state(), projects::CloneRequest{origin().url(), "bench", "widget", {}});
  if (!project) {
    state.SkipWithError(project.error().display().c_str());
    return;
  }
  auto db = *app.state().db().get();
  (void)db::execute_write(db,
                          "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
                          "VALUES ('cfg', 'Claude', 'claude-code', '/bin/true', 't', 't')",
                          {});
  auto environment = db::insert_environment_row(db, db::CreateEnvironment{project->id, "Main"});
  auto manager = std::make_shared<session_registry::SessionManager>(app.env().data_dir(), app.state().shared_db());
  manager->set_app_handle(app.state().shared_events());
  manager->register_agent_connection("cfg", "claude-code");
  app.state().publish_sessions(manager);
  const CreateSessionRequest request{"cfg", environment->id, {}, {}, {}, {}, {}};
  const fs::path origin_bare = origin().dir.path() / "bench" / "widget.git";

  for (auto _ : state) {
    auto created = create_session(app.state(), request);
    if (!created) {
      state.SkipWithError(created.error().display().c_str());
      break;
    }
    // The push of the session's refs runs after the answer: let it finish
    // outside the timing, so that one iteration does not slow the next.
    state.PauseTiming();
    const std::string meta = "refs/quaverlin/sessions/" + substrate::short_sid_for(created->id) + "/meta";
    for (int i = 0; i < 500 && !git_ok({"--git-dir", origin_bare.string(), "rev-parse", "--verify", "-q", meta});
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    state.ResumeTiming();
  }
  app.runtime().shutdown(std::chrono::seconds(30));
}

void BM_GitFetchAndWorktreeAdd(benchmark::State& state) {
  testing::TempDir dir;
  const fs::path bare = dir.path() / "widget.git";
  testing::run_git(dir.path(), {"clone", "--quiet", "--bare", "--", origin().url(), bare.string()});
  testing::run_git(bare, {"--git-dir", bare.string(), "config", "remote.origin.fetch",
                          "+refs/heads/*:refs/remotes/origin/*"});
  int n = 0;
  for (auto _ : state) {
    const fs::path worktree = dir.path() / "w" / fmt::format("s{}", n++);
    const bool ok = git_ok({"--git-dir", bare.string(), "fetch", "--quiet", "origin"}) &&
                    git_ok({"--git-dir", bare.string(), "worktree", "add", "--quiet", "--detach", "--",
                            worktree.string(), "refs/remotes/origin/main"});
    if (!ok) {
      state.SkipWithError("git fetch or worktree add failed");
      break;
    }
  }
}

BENCHMARK(BM_CreateSession)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GitFetchAndWorktreeAdd)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace quaverlin::session_commands

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_CreateSession", "BM_GitFetchAndWorktreeAdd", "create_session / git fetch + git worktree add");
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
