// Reading a project's configuration from its configuration branch against
// `git show quaverlin/config:.zorv/project.yaml`, and cloning a repository of
// 20,000 files as a project against `git clone --bare`, on the same
// repositories: from a local path (both sides given the same plain path) and
// over smart HTTP from a loopback origin, as a forge serves it. The ratios are
// printed at the end; git runs as a process (its start included), ours is a
// library call in this process, and the `clone_repository` command as the
// front end sends it over the web remote (its reply and the progress events
// it raises read by a websocket client), the path a user takes.
//
// From a path, the product copies the objects (it never shares files with the
// source), while `git clone --bare <path>` hard-links them: the ratio to the
// latter is the one a user sees, the ratio to `--no-hardlinks` the one for the
// same work.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "bench_support/ratio_reporter.hpp"
#include "bench_support/remote_client.hpp"
#include "commands/app_fixture.hpp"
#include "platform/process.hpp"
#include "projects/clone.hpp"
#include "projects/config_branch.hpp"
#include "support/git_http_server.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::projects {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFiles = 20'000;

// A bare repository with 20,000 files on main and a configuration branch.
struct Fixture {
  testing::TempDir dir;
  fs::path bare;
  Fixture() {
    testing::isolate_git_configuration();
    bare = dir.path() / "large.git";
    testing::run_git(dir.path(), {"init", "--quiet", "--bare", "--initial-branch=main", bare.string()});
    std::string s;
    s += "commit refs/heads/main\ncommitter Bench <bench@example.test> 1600000000 +0000\ndata 6\nfiles\n";
    for (std::size_t f = 0; f < kFiles; ++f) {
      const std::string text = fmt::format("file {}\nsecond line\n", f);
      s += fmt::format("M 100644 inline src/d{:03}/file{:05}.txt\ndata {}\n{}\n", f % 400, f, text.size(), text);
    }
    std::string yaml = "version: 1\nweb_app: true\ncommands:\n";
    for (int i = 0; i < 20; ++i) {
      yaml += fmt::format("  - name: cmd{}\n    command: npm run task{}\n    type: startup\n", i, i);
    }
    yaml += "copy_patterns:\n  - pattern: .env\n    directory: false\n";
    s += "commit refs/heads/quaverlin/config\ncommitter Bench <bench@example.test> 1600000000 +0000\ndata 14\nproject config\n";
    s += fmt::format("M 100644 inline .zorv/project.yaml\ndata {}\n{}\n", yaml.size(), yaml);
    testing::run_git(bare, {"--git-dir", bare.string(), "fast-import", "--quiet"}, s);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The fixture's repository served over smart HTTP on 127.0.0.1, under an
// owner as a forge names it ("acme" is the served folder itself).
testing::GitHttpServer& origin() {
  static testing::GitHttpServer server = [] {
    fs::create_directory_symlink(".", fixture().dir.path() / "acme");
    return testing::GitHttpServer(testing::GitHttpServerOptions{.project_root = fixture().dir.path()});
  }();
  return server;
}

std::string local_path() { return fixture().bare.string(); }
std::string http_url() { return origin().url("acme/large.git"); }

void BM_LoadProjectConfig(benchmark::State& state) {
  const auto& bare = fixture().bare;
  for (auto _ : state) {
    auto config = load_project_config(bare);
    if (!config || !*config) state.SkipWithError("no configuration");
    benchmark::DoNotOptimize(config);
  }
}

void BM_GitShowConfig(benchmark::State& state) {
  const auto& bare = fixture().bare;
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"--git-dir", bare.string(), "show", "quaverlin/config:.zorv/project.yaml"};
  for (auto _ : state) {
    auto out = platform::run_process(spec);
    if (!out || !out->success()) state.SkipWithError("git show failed");
  }
}

void clone_repository_from(benchmark::State& state, const std::string& url) {
  testing::AppFixture app;
  auto config = app.state().settings()->current();
  config.repositories.clone_directory = (app.env().root() / "repos").string();
  app.state().publish_settings(config);
  int n = 0;
  // One clone before the measurement, as git gets one.
  if (auto warm = clone_repository(app.state(), CloneRequest{url, "bench", "warm", std::nullopt}); !warm) {
    state.SkipWithError(warm.error().display().c_str());
    return;
  }
  fs::remove_all(app.env().root() / "repos");
  for (auto _ : state) {
    auto project = clone_repository(app.state(), CloneRequest{url, "bench", fmt::format("r{}", n++), std::nullopt});
    if (!project) {
      state.SkipWithError(project.error().display().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all(app.env().root() / "repos");
    state.ResumeTiming();
  }
}

// The command over the web remote, to its reply.
void clone_over_web_remote(benchmark::State& state, const std::string& url) {
  web_remote::ServerFixture remote;
  auto config = remote.app.state().settings()->current();
  const fs::path repos = remote.app.env().root() / "repos";
  config.repositories.clone_directory = repos.string();
  remote.app.state().publish_settings(config);
  bench_support::RemoteClient client(remote.server->port(), remote.server->ws_token());
  int n = 0;
  auto clone = [&] {
    const std::string params = fmt::format(R"({{"clone_url":{},"owner":"bench","repo_name":"r{}"}})",
                                           web_remote::json_string(url), n);
    ++n;
    return client.call(n, "clone_repository", params);
  };
  // One clone before the measurement, as git gets one.
  if (auto warm = clone(); warm.find(R"("result":)") == std::string::npos) {
    state.SkipWithError(warm.c_str());
    return;
  }
  fs::remove_all(repos);
  for (auto _ : state) {
    if (auto reply = clone(); reply.find(R"("result":)") == std::string::npos) {
      state.SkipWithError(reply.c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all(repos);
    state.ResumeTiming();
  }
}

void git_clone_bare_from(benchmark::State& state, const std::string& url, bool hardlinks = true) {
  testing::TempDir out;
  auto clone = [&](const fs::path& target) {
    platform::ProcessSpec spec;
    spec.program = "git";
    spec.args = {"clone", "--quiet", "--bare"};
    if (!hardlinks) spec.args.emplace_back("--no-hardlinks");
    spec.args.insert(spec.args.end(), {"--", url, target.string()});
    return platform::run_process(spec);
  };
  // One clone before the measurement, as ours gets one.
  (void)clone(out.path() / "warm");
  fs::remove_all(out.path() / "warm");
  int n = 0;
  for (auto _ : state) {
    const auto target = out.path() / fmt::format("r{}", n++);
    auto result = clone(target);
    if (!result || !result->success()) {
      state.SkipWithError("git clone failed");
      break;
    }
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
}

void BM_CloneRepository(benchmark::State& state) { clone_repository_from(state, local_path()); }
void BM_GitCloneBare(benchmark::State& state) { git_clone_bare_from(state, local_path()); }
void BM_GitCloneBareNoHardlinks(benchmark::State& state) { git_clone_bare_from(state, local_path(), false); }
void BM_CloneRepositoryHttp(benchmark::State& state) { clone_repository_from(state, http_url()); }
void BM_GitCloneBareHttp(benchmark::State& state) { git_clone_bare_from(state, http_url()); }
void BM_CloneOverWebRemote(benchmark::State& state) { clone_over_web_remote(state, local_path()); }
void BM_CloneOverWebRemoteHttp(benchmark::State& state) { clone_over_web_remote(state, http_url()); }

BENCHMARK(BM_LoadProjectConfig)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GitShowConfig)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloneRepository)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GitCloneBare)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GitCloneBareNoHardlinks)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CloneRepositoryHttp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GitCloneBareHttp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CloneOverWebRemote)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CloneOverWebRemoteHttp)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quaverlin::projects

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter
      .ratio("BM_LoadProjectConfig", "BM_GitShowConfig",
             "load_project_config / git show (ours a library call, git a process)")
      .ratio("BM_CloneRepository", "BM_GitCloneBare",
             "clone from a path: clone_repository / git clone --bare <path> (ours a library call that copies, git a "
             "process that hard-links)")
      .ratio("BM_CloneRepository", "BM_GitCloneBareNoHardlinks",
             "clone from a path: clone_repository / git clone --bare --no-hardlinks <path> (both copy; ours a library "
             "call, git a process)")
      .ratio("BM_CloneRepositoryHttp", "BM_GitCloneBareHttp",
             "clone over HTTP: clone_repository / git clone --bare (ours a library call, git a process)")
      .ratio("BM_CloneOverWebRemote", "BM_GitCloneBare",
             "clone from a path over the web remote: the clone_repository command to its reply / git clone --bare "
             "<path> (goal: 1.5x)")
      .ratio("BM_CloneOverWebRemoteHttp", "BM_GitCloneBareHttp",
             "clone over HTTP over the web remote: the clone_repository command to its reply / git clone --bare "
             "(goal: 1.5x)");
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
