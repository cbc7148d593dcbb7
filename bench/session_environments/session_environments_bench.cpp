// Eight sessions' environments started at once, each until its dev server
// answers through the local HTTPS proxy by the session's name, against the
// same eight dev servers started directly and asked on their ports. Both
// sides poll with the same curl, so the ratio is what the sessions add:
// the command rows, the routes, the proxy and its TLS. And one session's
// environment as the front end meets it over the web remote: started until
// its chatty command has ended with its log file written, and stopped, each
// against the same shell command run directly, in turn in one loop.

#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "application/command_table.hpp"
#include "application/application_wiring.hpp"
#include "bench_support/plain_child.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "bench_support/remote_client.hpp"
#include "db/environments.hpp"
#include "db/sessions.hpp"
#include "domains/domain_system.hpp"
#include "environments/process_manager.hpp"
#include "ids/short_sid.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "platform/process_group.hpp"
#include "projects/config_branch.hpp"
#include "session_registry/code_consent.hpp"
#include "session_registry/session_manager.hpp"
#include "support/loopback_ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "time/clock.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::application {
namespace {

constexpr int kSessions = 8;
const std::string kServe = "exec python3 -m http.server $PORT --bind 127.0.0.1";

// Asks until the answer is 200 (each try one curl run, as on both sides).
bool wait_for_ok(const std::vector<std::string>& curl_args) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    auto out = platform::run_process({.program = "curl", .args = curl_args});
    if (out && out->stdout_text == "200") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct Sessions {
  quaverlin::testing::ScopedEnv no_display{"DISPLAY", std::nullopt};
  // The application with its web remote, as the front end reaches it.
  web_remote::ServerFixture remote;
  quaverlin::testing::AppFixture& app = remote.app;
  std::shared_ptr<domains::DomainSystem> system;
  std::vector<std::string> ids;
  std::vector<std::string> names;

  explicit Sessions(std::vector<project_config::ProjectConfigCommand> commands = {{"web", kServe, "startup", false}},
                    bool web_app = true, int count = kSessions) {
    no_display.set("WAYLAND_DISPLAY", std::nullopt);
    auto& state = app.state();
    state.publish_data_dir(app.env().data_dir());
    install_application_slots(state, app.env().data_dir());
    system = std::make_shared<domains::DomainSystem>(state.runtime().io(), app.env().data_dir(),
                                                     domains::DomainPorts{.dns = 0, .proxy = {0}});
    state.publish_domains(system);
    (void)system->setup(false);
    project_config::ProjectConfig config;
    config.web_app = web_app;
    config.commands = std::move(commands);
    (void)projects::save_config_to_branch(app.repo().path(), config, "config", {}, {});
    auto db = *state.db().get();
    (void)session_registry::allow_project_code_for_created_project(db, app.project_id());
    auto environment = db::insert_environment_row(db, db::CreateEnvironment{app.project_id(), "dev"});
    (void)db::execute_write(db,
                            "INSERT OR IGNORE INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                            "updated_at) VALUES ('claude', 'Claude', 'claude-code', 'claude', '2026', '2026')",
                            {});
    for (int i = 0; i < count; ++i) {
      db::SessionRecord record;
      record.id = "be0c0000-000" + std::to_string(i);
      record.project_id = app.project_id();
      record.environment_id = environment->id;
      record.agent_config_id = "claude";
      record.agent_type = "claude-code";
      record.branch_name = "feat/site";  // one name for all: each gets its own
      record.created_at = "2026-01-01T00:00:00+00:00";
      (void)db::insert_session_row(db, record);
      state.sessions()->put_session(record);
      std::filesystem::create_directories(app.env().home_dir() / "w" / ids::short_sid_for(record.id));
      ids.push_back(record.id);
    }
    call("allocate_project_domains", R"({"project_id":)" + web_remote::json_string(app.project_id()) + "}");
    for (const auto& id : ids) {
      auto session = state.sessions()->get_session_state(id);
      names.push_back(session->subdomain.value_or(""));
      // Ports free on this machine now, as the program hands out.
      const auto port = quaverlin::testing::free_port();
      state.sessions()->update_session(id, [&](db::SessionRecord& r) { r.assigned_port = port; });
    }
    // A project's configuration is saved well before its environments start
    // and stop: past the second within which what was just written is read
    // anew each time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  ~Sessions() { system->stop(); }

  std::string call(std::string_view command, const std::string& params) {
    auto answer = application::application_command_table()->dispatch_web_remote(app.state(), command, *json::parse(params));
    return answer ? json::to_string(*answer) : "error: " + answer.error();
  }
};

void BM_EightSessionEnvironmentsServingThroughTheProxy(benchmark::State& bench) {
  Sessions s;
  const std::string proxy_port = std::to_string(s.system->proxy()->port());
  const std::string ca = s.system->certificates()->ca_cert_path().string();
  for (auto _ : bench) {
    std::atomic<int> serving = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i) {
      threads.emplace_back([&, i] {
        const auto answer = s.call("start_session_domain", R"({"session_id":")" + s.ids[i] + "\"}");
        if (answer.starts_with("error")) return;
        const std::string host = s.names[i] + ".zorv";
        serving += wait_for_ok({"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "--cacert", ca,
                                "--resolve", host + ":" + proxy_port + ":127.0.0.1",
                                "https://" + host + ":" + proxy_port + "/"});
      });
    }
    for (auto& thread : threads) thread.join();
    if (serving != kSessions) bench.SkipWithError("a session's site did not answer through the proxy");
    bench.PauseTiming();
    for (const auto& id : s.ids) s.call("stop_session_domain", R"({"session_id":")" + id + "\"}");
    bench.ResumeTiming();
  }
}

void BM_EightDevServersStartedDirectly(benchmark::State& bench) {
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < kSessions; ++i) ports.push_back(quaverlin::testing::free_port());
  for (auto _ : bench) {
    std::atomic<int> serving = 0;
    std::vector<std::unique_ptr<platform::ChildProcess>> servers(kSessions);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i) {
      threads.emplace_back([&, i] {
        platform::ProcessSpec spec;
        spec.program = "sh";
        spec.args = {"-c", kServe};
        spec.env["PORT"] = std::to_string(ports[i]);
        auto child = platform::ChildProcess::spawn(spec);
        if (!child) return;
        servers[i] = std::make_unique<platform::ChildProcess>(std::move(*child));
        serving += wait_for_ok({"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                                "http://127.0.0.1:" + std::to_string(ports[i]) + "/"});
      });
    }
    for (auto& thread : threads) thread.join();
    if (serving != kSessions) bench.SkipWithError("a dev server did not answer");
    bench.PauseTiming();
    for (auto& server : servers) {
      server.reset();  // killed with its group
    }
    bench.ResumeTiming();
  }
}

using bench_support::Clock;
using bench_support::seconds_since;

constexpr int kLines = 200000;

// Until no command of the session runs (its output read and its log file
// written), looking every 100 us.
void wait_until_ended(app::AppState& state, const std::string& id) {
  const auto processes = state.processes();
  while (!processes->running_commands(id).empty()) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// The reference's time per iteration, measured in the session side's loop
// (one after the other, equally warm) and reported as its own run.
double g_plain_capture_seconds = 0;


// A session's environment whose start-up command prints 200,000 lines:
// start_session_domain over the web remote until the command has ended and
// its log file is written, against the same shell command read through a
// pipe into a file of the same lines.
void BM_SessionEnvironmentCaptureOverWebRemote(benchmark::State& bench) {
  const std::string chatty = "seq 1 " + std::to_string(kLines);
  Sessions s({{"chatty", chatty, "startup", false}}, false, 1);
  bench_support::RemoteClient client(s.remote.server->port(), s.remote.server->ws_token());
  const std::string& id = s.ids[0];
  const auto worktree = s.app.env().home_dir() / "w" / ids::short_sid_for(id);
  const auto log_file = worktree / ".zorv" / "logs" / "chatty.log";
  double plain = 0;
  std::uint64_t plain_lines = 0;
  for (auto _ : bench) {
    const auto start = Clock::now();
    const auto answer = client.call("start_session_domain", R"({"session_id":")" + id + "\"}");
    if (answer.find(R"("result")") == std::string::npos) {
      bench.SkipWithError(answer.c_str());
      break;
    }
    wait_until_ended(s.app.state(), id);
    bench.SetIterationTime(seconds_since(start));
    client.call("stop_session_domain", R"({"session_id":")" + id + "\"}");
    std::ifstream log(log_file);
    std::string last;
    for (std::string line; std::getline(log, line);) last = line;
    if (!last.ends_with("] [stdout] " + std::to_string(kLines))) bench.SkipWithError("the log file lacks the last line");

    const auto plain_start = Clock::now();
    plain_lines += bench_support::capture_into_file({.program = "sh", .args = {"-c", chatty}, .cwd = worktree},
                                                    worktree / "plain.log", true);
    plain += seconds_since(plain_start);
  }
  if (plain_lines != static_cast<std::uint64_t>(kLines) * bench.iterations()) bench.SkipWithError("lines lost");
  g_plain_capture_seconds = plain / static_cast<double>(bench.iterations());
}

void BM_ShellCommandReadIntoAFile(benchmark::State& bench) {
  for (auto _ : bench) bench.SetIterationTime(g_plain_capture_seconds);
}

// A worktree as a project has one: 20 packages of 10 folders, 5 files each.
void fill_like_a_project(const std::filesystem::path& worktree) {
  for (int package = 0; package < 20; ++package) {
    for (int folder = 0; folder < 10; ++folder) {
      const auto dir = worktree / ("pkg" + std::to_string(package)) / "src" / ("mod" + std::to_string(folder));
      std::filesystem::create_directories(dir);
      for (int file = 0; file < 5; ++file) std::ofstream(dir / ("f" + std::to_string(file) + ".c")) << "int x;\n";
    }
  }
}

// stop_session_domain over the web remote of an environment whose command
// sleeps, to its reply, against SIGTERM to the same shell command started
// directly and its wait; and start_session_domain of it until the command
// sleeps, against the same command spawned until it sleeps.
// The times of one loop of starts and stops, for the runs that report them.
struct StartStopTimes {
  double plain_stop = 0;
  double plain_start = 0;
  double session_start = 0;
};
StartStopTimes g_start_stop;
StartStopTimes g_start_stop_with_mise;

void start_and_stop_in_turn(benchmark::State& bench, StartStopTimes& times) {
  const std::string sleeper = "exec sleep 100";
  Sessions s({{"sleeper", sleeper, "startup", false}}, false, 1);
  bench_support::RemoteClient client(s.remote.server->port(), s.remote.server->ws_token());
  const std::string& id = s.ids[0];
  fill_like_a_project(s.app.env().home_dir() / "w" / ids::short_sid_for(id));
  const auto processes = s.app.state().processes();
  double plain = 0;
  double plain_start = 0;
  double starting = 0;
  double started = 0;
  double round_trip = 0;
  for (auto _ : bench) {
    const auto start_call = Clock::now();
    const auto answer = client.call("start_session_domain", R"({"session_id":")" + id + "\"}");
    starting += seconds_since(start_call);
    if (answer.find(R"("result")") == std::string::npos) {
      bench.SkipWithError(answer.c_str());
      break;
    }
    bench_support::wait_until_sleeping(processes->process_group(id, "sleeper"));
    started += seconds_since(start_call);
    const auto start = Clock::now();
    const auto stopped = client.call("stop_session_domain", R"({"session_id":")" + id + "\"}");
    bench.SetIterationTime(seconds_since(start));
    if (stopped.find(R"("result")") == std::string::npos || processes->is_running(id, "sleeper")) {
      bench.SkipWithError(stopped.c_str());
      break;
    }

    // A cheap command's round trip on the same connection: the share of a
    // stop that is the websocket's, which the reference does not pay.
    {
      const auto asked = Clock::now();
      (void)client.call("get_network_status", "{}");
      round_trip += seconds_since(asked);
    }
    const auto direct = bench_support::start_and_stop_seconds({.program = "sh", .args = {"-c", sleeper}});
    plain += direct.stop;
    plain_start += direct.start;
  }
  const auto iterations = static_cast<double>(bench.iterations());
  times.plain_stop = plain / iterations;
  times.plain_start = plain_start / iterations;
  times.session_start = started / iterations;
  // The start's reply in a worktree of 1,000 files, for the fixed cost a
  // start adds.
  bench.counters["start_reply_us"] = starting * 1e6 / static_cast<double>(bench.iterations());
  bench.counters["command_round_trip_us"] = round_trip * 1e6 / static_cast<double>(bench.iterations());
}

void BM_SessionEnvironmentStopOverWebRemote(benchmark::State& bench) { start_and_stop_in_turn(bench, g_start_stop); }

// The same with mise installed (a stand-in that does nothing, first on
// PATH), as on many developers' machines: a start then looks through the
// worktree for the files mise would need trusted.
void BM_SessionEnvironmentStopWithMiseInstalled(benchmark::State& bench) {
  quaverlin::testing::TempDir bin;
  {
    std::ofstream(bin / "mise") << "#!/bin/sh\nexit 0\n";
  }
  std::filesystem::permissions(bin / "mise", std::filesystem::perms::owner_all);
  const char* programs = std::getenv("PATH");
  quaverlin::testing::ScopedEnv path("PATH",
                                     bin.path().string() + ":" + (programs != nullptr ? programs : "/usr/bin:/bin"));
  start_and_stop_in_turn(bench, g_start_stop_with_mise);
}

// A time measured in a loop above, reported as its own run.
void report(benchmark::State& bench, const double& seconds) {
  for (auto _ : bench) bench.SetIterationTime(seconds);
}

void BM_KillAndWaitOfTheShellCommand(benchmark::State& bench) { report(bench, g_start_stop.plain_stop); }
void BM_SessionEnvironmentStartOverWebRemote(benchmark::State& bench) { report(bench, g_start_stop.session_start); }
void BM_SpawnOfTheShellCommand(benchmark::State& bench) { report(bench, g_start_stop.plain_start); }
void BM_KillAndWaitBesideMise(benchmark::State& bench) { report(bench, g_start_stop_with_mise.plain_stop); }
void BM_SessionEnvironmentStartWithMiseInstalled(benchmark::State& bench) {
  report(bench, g_start_stop_with_mise.session_start);
}
void BM_SpawnBesideMise(benchmark::State& bench) { report(bench, g_start_stop_with_mise.plain_start); }

BENCHMARK(BM_SessionEnvironmentCaptureOverWebRemote)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellCommandReadIntoAFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionEnvironmentStopOverWebRemote)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KillAndWaitOfTheShellCommand)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionEnvironmentStartOverWebRemote)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpawnOfTheShellCommand)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionEnvironmentStopWithMiseInstalled)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KillAndWaitBesideMise)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionEnvironmentStartWithMiseInstalled)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpawnBesideMise)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EightSessionEnvironmentsServingThroughTheProxy)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightDevServersStartedDirectly)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::application

int main(int argc, char** argv) {
  // The application adopts its descendants' orphans, and so finds what a
  // command left behind among them: so does this program.
  if (auto adopted = quaverlin::platform::make_child_subreaper(); !adopted) {
    std::fprintf(stderr, "%s\n", adopted.error().display().c_str());
    return 1;
  }
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_EightSessionEnvironmentsServingThroughTheProxy", "BM_EightDevServersStartedDirectly",
                 "eight session environments through the proxy / eight dev servers directly");
  reporter.ratio("BM_SessionEnvironmentCaptureOverWebRemote", "BM_ShellCommandReadIntoAFile",
                 "start_session_domain over the web remote of a command printing 200,000 lines, to its end with "
                 "its log file written / the same shell command read through a pipe into a file of the same lines");
  reporter.ratio("BM_SessionEnvironmentStopOverWebRemote", "BM_KillAndWaitOfTheShellCommand",
                 "stop_session_domain over the web remote of a sleeping command / SIGTERM and wait of the same "
                 "shell command");
  reporter.ratio("BM_SessionEnvironmentStartOverWebRemote", "BM_SpawnOfTheShellCommand",
                 "start_session_domain over the web remote of a sleeping command in a worktree of 1,000 files, until "
                 "it sleeps / the same shell command spawned until it sleeps");
  reporter.ratio("BM_SessionEnvironmentStopWithMiseInstalled", "BM_KillAndWaitBesideMise",
                 "stop_session_domain with mise installed / SIGTERM and wait of the same shell command");
  reporter.ratio("BM_SessionEnvironmentStartWithMiseInstalled", "BM_SpawnBesideMise",
                 "start_session_domain with mise installed, until its command sleeps / the same shell command "
                 "spawned until it sleeps");
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
