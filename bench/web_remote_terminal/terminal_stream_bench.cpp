// Terminal output at a web-remote client against a plain pty reader, in the
// same run on the same bytes:
//  - throughput: `cat` of 100 MiB (QUAVERLIN_TERMINAL_BURST_MIB sets another
//    size) in a raw terminal of the terminal manager, read by a websocket
//    client of the web remote to its "pty:exit:" (every byte counted), against
//    the same `cat` on a bare pty read in a loop (goal: at least 0.5);
//  - keystroke echo: one byte sent with "pty_write" until the client reads it
//    back from `cat` in a raw terminal, against the same byte through a plain
//    pty relayed over a loopback TCP socket (one thread polls the socket and
//    the pty, as the least a remote terminal does), p50, goal: within 2x; a
//    byte written to a bare pty in the client's own thread is printed too.
//    The three take turns sample by sample.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support/kept_fixture.hpp"
#include "bench_support/terminal_echo.hpp"
#include "bench_support/terminal_payload.hpp"

#include "app/app_state.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "commands/command_table.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal_commands/pty_commands.hpp"
#include "web_remote/server.hpp"

namespace quaverlin::bench {
namespace {

using bench_support::BarePty;
using bench_support::echo_us;
using bench_support::percentile;
using bench_support::RelayedPty;

constexpr int kEchoSamples = 1000;

std::map<std::string, double> g_results;

std::size_t burst_bytes() {
  const char* mib = std::getenv("QUAVERLIN_TERMINAL_BURST_MIB");
  const long value = mib != nullptr ? std::strtol(mib, nullptr, 10) : 0;
  return static_cast<std::size_t>(value > 0 ? value : 100) * 1024 * 1024;
}

const std::filesystem::path& payload_file() {
  static auto* dir = &quaverlin::bench::kept_fixture<quaverlin::testing::TempDir>();
  static const std::filesystem::path path = [] {
    const auto file = dir->path() / "payload.txt";
    bench_support::write_terminal_payload(file, burst_bytes());
    return file;
  }();
  return path;
}

struct RemoteTerminals {
  // The application's own runtime options.
  RemoteTerminals() : runtime(runtime::RuntimeOptions{}), state(runtime) {
    auto table = std::make_shared<commands::CommandTable>();
    terminal_commands::register_pty_commands(*table);
    terminals = std::make_shared<terminal::PtyManager>();
    terminals->set_app(&state.events());
    state.publish_terminals(terminals);
    web_remote::WebRemoteOptions options;
    options.port = 0;
    options.bind_address = "127.0.0.1";
    options.credentials = {"bench", "bench-password"};
    options.commands = table;
    options.assets = std::make_shared<web_remote::SortedWebAssets>(std::span<const web_remote::WebAsset>{});
    server = *web_remote::WebRemoteServer::start(state, std::move(options));
  }
  ~RemoteTerminals() {
    terminals->shutdown_all();
    server->stop();
  }

  void spawn(const std::string& id, const std::string& script) {
    terminal::PtySpawnRequest request;
    request.session_id = id;
    request.command = "/bin/sh";
    request.command_line = {"/bin/sh", {"-c", "stty raw -echo; " + script}, "/", {{"PATH", "/usr/bin:/bin"}}};
    request.agent_type = "shell";
    if (!terminals->spawn(request)) std::abort();
  }

  runtime::Runtime runtime;
  app::AppState state;
  std::shared_ptr<terminal::PtyManager> terminals;
  std::shared_ptr<web_remote::WebRemoteServer> server;
};

struct Client : bench_support::RemoteClient {
  explicit Client(RemoteTerminals& remote) : RemoteClient(remote.server->port(), remote.server->ws_token()) {}
};

void BM_BarePtyReader(benchmark::State& st) {
  const auto file = payload_file();
  std::size_t total = 0;
  for (auto _ : st) {
    BarePty pty("cat " + file.string());
    std::vector<char> chunk(4096);
    while (true) {
      const ssize_t got = ::read(pty.master, chunk.data(), chunk.size());
      if (got <= 0) break;
      total += static_cast<std::size_t>(got);
    }
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void BM_WebRemoteClient(benchmark::State& st) {
  const auto file = payload_file();
  const std::size_t size = std::filesystem::file_size(file);
  RemoteTerminals remote;
  int run = 0;
  for (auto _ : st) {
    Client client(remote);
    const std::string id = "burst-" + std::to_string(++run);
    remote.spawn(id, "cat " + file.string());
    std::size_t got = 0;
    for (;;) {
      bool binary = false;
      const std::string frame = client.read(binary);
      if (binary) got += Client::output_bytes(frame);
      else if (frame.find("\"pty:exit:" + id + "\"") != std::string::npos) break;
    }
    if (got != size) st.SkipWithError("the client did not receive every byte");
    st.PauseTiming();
    (void)remote.terminals->kill(id);
    st.ResumeTiming();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(size) * st.iterations());
}

// The three take turns, sample by sample, so that a busy machine weighs on
// each alike.
void BM_KeystrokeEcho(benchmark::State& st) {
  RemoteTerminals remote;
  for (auto _ : st) {
    BarePty bare("cat");
    RelayedPty relayed("cat");
    Client client(remote);
    // "R" once the spawn's `stty` set raw mode; the settling key then comes
    // back once, after all the output of the start.
    remote.spawn("echo", "printf R; exec cat");
    bench_support::wait_until_printed(*remote.terminals, "echo", 'R');
    bench_support::settle(client, 0, "echo");
    std::vector<double> bare_samples;
    std::vector<double> relayed_samples;
    std::vector<double> remote_samples;
    for (int i = 0; i < kEchoSamples; ++i) {
      bare_samples.push_back(echo_us(bare.master, bare.master));
      relayed_samples.push_back(echo_us(relayed.client, relayed.client));
      remote_samples.push_back(echo_us(client, i + 1, "echo"));
    }
    if (std::ranges::any_of(bare_samples, [](double us) { return us < 0; }) ||
        std::ranges::any_of(relayed_samples, [](double us) { return us < 0; })) {
      st.SkipWithError("a plain pty's echo was waiting before its key was sent");
      break;
    }
    for (const auto& [name, samples] : {std::pair{"bare", &bare_samples}, std::pair{"relayed", &relayed_samples},
                                        std::pair{"remote", &remote_samples}}) {
      for (const auto& [tail, fraction] : {std::pair{"p50", 0.5}, std::pair{"p99", 0.99}}) {
        const std::string key = std::string(name) + "_echo_" + tail;
        st.counters[std::string(name) + "_" + tail + "_us"] = g_results[key] = percentile(*samples, fraction);
      }
    }
    st.PauseTiming();
    (void)remote.terminals->kill("echo");
    st.ResumeTiming();
  }
}

BENCHMARK(BM_BarePtyReader)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WebRemoteClient)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_KeystrokeEcho)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quaverlin::bench

int main(int argc, char** argv) {
  using namespace quaverlin::bench;
  RatioReporter reporter;
  reporter.ratio("BM_WebRemoteClient", "BM_BarePtyReader", "web-remote client / plain pty reader (time; throughput goal: at most 2x)");
  reporter.then([](const RatioReporter&) {
    for (const char* tail : {"p50", "p99"}) {
      const std::string remote = std::string("remote_echo_") + tail;
      const std::string relayed = std::string("relayed_echo_") + tail;
      const std::string bare = std::string("bare_echo_") + tail;
      if (!g_results.contains(remote) || !g_results.contains(relayed)) continue;
      std::printf("keystroke echo %s: web remote %.0f us vs a plain pty relayed over a loopback TCP socket %.0f us = "
                  "%.2fx (goal: within 2x)\n",
                  tail, g_results[remote], g_results[relayed], g_results[remote] / g_results[relayed]);
      std::printf("keystroke echo %s: web remote vs a bare pty in the same thread (no socket) %.0f us = %.2fx\n", tail,
                  g_results[bare], g_results[remote] / g_results[bare]);
    }
  });
  return run_benchmarks(argc, argv, reporter);
}
