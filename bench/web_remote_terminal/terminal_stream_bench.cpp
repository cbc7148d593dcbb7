// Terminal output at a web-remote client against a plain pty reader, in the
// same run on the same bytes:
//  - throughput: `cat` of 100 MiB (QUAVERLIN_TERMINAL_BURST_MIB sets another
//    size) in a raw terminal of the terminal manager, read by a websocket
//    client of the web remote to its "pty:exit:" (every byte counted), against
//    the same `cat` on a bare pty read in a loop (goal: at least 0.5);
//  - keystroke echo: one byte sent with "pty_write" until the client reads it
//    back from `cat` in a raw terminal, against a byte written to a bare pty
//    and read back (p50; goal: within 2x).

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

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

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kEchoSamples = 300;

std::map<std::string, double> g_results;

std::size_t burst_bytes() {
  const char* mib = std::getenv("QUAVERLIN_TERMINAL_BURST_MIB");
  const long value = mib != nullptr ? std::strtol(mib, nullptr, 10) : 0;
  return static_cast<std::size_t>(value > 0 ? value : 100) * 1024 * 1024;
}

const std::filesystem::path& payload_file() {
  static auto* dir = new quaverlin::testing::TempDir;
  static const std::filesystem::path path = [] {
    const auto file = dir->path() / "payload.txt";
    std::ofstream out(file, std::ios::binary);
    std::string line;
    for (int i = 0; i < 200; ++i) line += static_cast<char>('a' + i % 26);
    line += " \xc3\xa9\x1b[1m\xff\r\n";
    const std::size_t size = burst_bytes();
    for (std::size_t written = 0; written < size; written += line.size()) {
      out.write(line.data(), static_cast<std::streamsize>(std::min(line.size(), size - written)));
    }
    return file;
  }();
  return path;
}

// A child on a bare pty in raw mode (so that bytes pass unchanged).
struct BarePty {
  explicit BarePty(const std::string& script) {
    pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", ("stty raw -echo; " + script).c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~BarePty() {
    ::close(master);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  int master = -1;
  pid_t pid = -1;
};

struct RemoteTerminals {
  RemoteTerminals() : runtime(runtime::RuntimeOptions{4, 16, {}}), state(runtime) {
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

struct Client {
  explicit Client(RemoteTerminals& remote) : ws(io) {
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), remote.server->port()});
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/ws");
    ws.text(true);
    ws.write(net::buffer(R"({"type":"auth","token":")" + remote.server->ws_token() + "\"}"));
    ws.read(buffer);
    buffer.consume(buffer.size());
  }

  // The next frame: its text, and whether it is terminal output (binary).
  std::string read(bool& binary) {
    buffer.consume(buffer.size());
    ws.read(buffer);
    binary = ws.got_binary();
    return beast::buffers_to_string(buffer.data());
  }

  // Output bytes of a binary frame (past its header).
  static std::size_t output_bytes(const std::string& frame) {
    const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
    const std::size_t header = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    return frame.size() - 4 - header;
  }

  net::io_context io;
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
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

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void BM_EchoBarePty(benchmark::State& st) {
  for (auto _ : st) {
    BarePty pty("cat");
    std::vector<double> samples;
    char byte = 'x';
    char back = 0;
    // The first write also waits for `stty` to have set raw mode.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < kEchoSamples; ++i) {
      const auto start = Clock::now();
      if (::write(pty.master, &byte, 1) != 1 || ::read(pty.master, &back, 1) != 1) std::abort();
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    st.counters["p50_us"] = median(samples);
  }
  g_results["bare_echo_p50"] = st.counters["p50_us"];
}

void BM_EchoWebRemote(benchmark::State& st) {
  RemoteTerminals remote;
  for (auto _ : st) {
    Client client(remote);
    remote.spawn("echo", "cat");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> samples;
    for (int i = 0; i < kEchoSamples; ++i) {
      const auto start = Clock::now();
      client.ws.text(true);
      client.ws.write(net::buffer(R"({"id":)" + std::to_string(i + 1) +
                                  R"(,"command":"pty_write","params":{"session_id":"echo","data":[120]}})"));
      for (;;) {
        bool binary = false;
        const std::string frame = client.read(binary);
        if (binary && Client::output_bytes(frame) > 0) break;
      }
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    st.counters["p50_us"] = median(samples);
    (void)remote.terminals->kill("echo");
  }
  g_results["remote_echo_p50"] = st.counters["p50_us"];
}

BENCHMARK(BM_BarePtyReader)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WebRemoteClient)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_EchoBarePty)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_EchoWebRemote)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quaverlin::bench

int main(int argc, char** argv) {
  using namespace quaverlin::bench;
  RatioReporter reporter;
  reporter.ratio("BM_WebRemoteClient", "BM_BarePtyReader", "web-remote client / plain pty reader (time; throughput goal: at most 2x)");
  reporter.then([](const RatioReporter&) {
    if (g_results.contains("bare_echo_p50") && g_results.contains("remote_echo_p50")) {
      std::printf("keystroke echo p50: web remote %.0f us vs plain pty %.0f us = %.2fx (goal: within 2x)\n",
                  g_results["remote_echo_p50"], g_results["bare_echo_p50"],
                  g_results["remote_echo_p50"] / g_results["bare_echo_p50"]);
    }
  });
  return run_benchmarks(argc, argv, reporter);
}
