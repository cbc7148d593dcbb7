// Typing into a session's terminal: the `pty_write` row, which refuses input
// to a read-only session, against the same write without that test, for a
// pull-request session whose branch is on origin (so every test has to look
// at the project's repository). And the keystroke a user types into that
// session from a web-remote client, until its echo comes back (p50 and p99),
// against a byte through a plain pty relayed over a loopback TCP socket,
// sample by sample in turns. The ratios are printed at the end.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "application/application_wiring.hpp"
#include "bench_support/kept_fixture.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "bench_support/terminal_echo.hpp"
#include "commands/command_row.hpp"
#include "commands/command_table.hpp"
#include "json/parse.hpp"
#include "session_commands/session_remote_fixture.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal_commands/pty_commands.hpp"

namespace quaverlin::terminal_commands {
namespace {

using session_commands::testing::result_of;
using session_commands::testing::SessionRemote;
using web_remote::json_string;

// A pull-request session with its agent terminal running `cat`, and a table
// with the real row beside one that writes without the read-only test.
struct Typing : SessionRemote {
  Typing() {
    application::install_application_slots(state(), remote.app.env().data_dir());
    state().publish_sessions(manager);
    const auto created = result_of(run(create_step()).as_array().at(1));
    id = created.find("id")->as_string();
    const std::string branch = created.find("branch_name")->as_string();
    manager->update_session(id, [](db::SessionRecord& r) { r.pr_number = 7; });
    quaverlin::testing::run_git(bare, {"update-ref", "refs/remotes/origin/" + branch, "refs/heads/main"});

    register_pty_commands(table);
    table.add(commands::command("pty_write_unchecked",
                                [](app::AppState& app, std::string session_id, std::vector<std::uint8_t> data) {
                                  return app.terminals()->write(
                                      session_id,
                                      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), false);
                                },
                                commands::arg<std::string>("session_id"),
                                commands::arg<std::vector<std::uint8_t>>("data")));
    // Raw, as the reference's pty, so that `cat` gives back each byte; the
    // "R" says raw mode is set, before which a key would come back twice.
    auto spawned = table.dispatch_web_remote(
        state(), "pty_spawn",
        parse(R"({"session_id":)" + json_string(id) +
              R"(,"command":"/bin/sh","args":["-c","stty raw -echo; printf R; exec cat"],"cwd":)" +
              json_string(worktree_of(id).string()) + R"(,"cols":80,"rows":24})"));
    if (!spawned) throw std::runtime_error(spawned.error());
    bench_support::wait_until_printed(*state().terminals(), id, 'R');
    params = parse(R"({"session_id":)" + json_string(id) + R"(,"data":[120]})");
  }
  ~Typing() {
    if (auto terminals = state().terminals()) terminals->shutdown_all();
  }

  static json::Value parse(const std::string& text) {
    auto value = json::parse(text);
    if (!value) throw std::runtime_error("bad JSON: " + text);
    return std::move(*value);
  }

  commands::CommandTable table;
  std::string id;
  json::Value params;
};

// Made on first use and kept across the runs (its terminal outlasts each
// one), ended before the program exits.
Typing& typing() { return bench::kept_fixture<Typing>(); }

void type_through(benchmark::State& state, const char* row) {
  auto& t = typing();
  for (auto _ : state) {
    auto answer = t.table.dispatch_web_remote(t.state(), row, t.params);
    if (!answer) state.SkipWithError(answer.error().c_str());
  }
}

void BM_PtyWrite(benchmark::State& state) { type_through(state, "pty_write"); }
void BM_PtyWriteUnchecked(benchmark::State& state) { type_through(state, "pty_write_unchecked"); }

std::map<std::string, double> g_echo;

// The session's terminal through the web remote (the application's own
// server and command table) and the relayed plain pty take turns.
void BM_KeystrokeEcho(benchmark::State& state) {
  constexpr int kSamples = 2000;
  auto& t = typing();
  for (auto _ : state) {
    bench_support::RelayedPty relayed("cat");
    bench_support::RemoteClient client(t.remote.server->port(), t.remote.server->ws_token());
    std::vector<double> remote;
    std::vector<double> plain;
    // Both are in raw mode already (see RelayedPty and Typing); one echo
    // each, untimed, warms them alike. The session's terminal may still be
    // echoing what the benchmarks before this one typed.
    (void)bench_support::echo_us(relayed.client, relayed.client);
    bench_support::settle(client, 1, t.id);
    for (int i = 0; i < kSamples; ++i) {
      plain.push_back(bench_support::echo_us(relayed.client, relayed.client));
      remote.push_back(bench_support::echo_us(client, i + 2, t.id));
    }
    if (std::ranges::any_of(plain, [](double us) { return us < 0; })) {
      state.SkipWithError("the relayed pty's echo was waiting before its key was sent");
      break;
    }
    for (const auto& [tail, fraction] : {std::pair{"p50", 0.5}, std::pair{"p99", 0.99}}) {
      state.counters[std::string("session_") + tail + "_us"] = g_echo[std::string("session_") + tail] =
          bench_support::percentile(remote, fraction);
      state.counters[std::string("plain_") + tail + "_us"] = g_echo[std::string("plain_") + tail] =
          bench_support::percentile(plain, fraction);
    }
  }
}

BENCHMARK(BM_PtyWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PtyWriteUnchecked)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeystrokeEcho)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quaverlin::terminal_commands

int main(int argc, char** argv) {
  ::setenv("QUAVERLIN_TEST_SOURCE_DIR", QUAVERLIN_SOURCE_DIR, 0);
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_PtyWrite", "BM_PtyWriteUnchecked", "pty_write / the write without the read-only test");
  reporter.then([](const quaverlin::bench::RatioReporter&) {
    using quaverlin::terminal_commands::g_echo;
    for (const char* tail : {"p50", "p99"}) {
      const std::string session = std::string("session_") + tail;
      const std::string plain = std::string("plain_") + tail;
      if (!g_echo.contains(session) || !g_echo.contains(plain)) continue;
      std::printf("keystroke echo %s: a pull-request session's terminal over the web remote %.0f us vs a plain pty "
                  "relayed over a loopback TCP socket %.0f us = %.2fx (goal: within 2x)\n",
                  tail, g_echo[session], g_echo[plain], g_echo[session] / g_echo[plain]);
    }
  });
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
