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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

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

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kEchoSamples = 1000;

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
    bench_support::write_terminal_payload(file, burst_bytes());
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

// A plain pty behind a loopback TCP socket: one thread moves bytes from the
// socket to the pty and back.
struct RelayedPty {
  explicit RelayedPty(const std::string& script) : pty(script) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    if (::pipe2(stop, O_CLOEXEC) != 0) std::abort();
    relay = std::thread([this] { run(); });
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  }
  ~RelayedPty() {
    [[maybe_unused]] auto wrote = ::write(stop[1], "x", 1);
    relay.join();
    for (int fd : {client, listener, stop[0], stop[1]}) ::close(fd);
  }

  void run() {
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int one = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pollfd watch[3] = {{peer, POLLIN, 0}, {pty.master, POLLIN, 0}, {stop[0], POLLIN, 0}};
    std::vector<char> chunk(64 * 1024);
    while (::poll(watch, 3, -1) > 0 && watch[2].revents == 0) {
      for (int from : {0, 1}) {
        if (watch[from].revents == 0) continue;
        const ssize_t got = ::read(watch[from].fd, chunk.data(), chunk.size());
        if (got <= 0 || ::write(watch[1 - from].fd, chunk.data(), static_cast<std::size_t>(got)) != got) {
          watch[from].fd = -1;
        }
      }
    }
    ::close(peer);
  }

  BarePty pty;
  int listener = -1;
  int client = -1;
  int stop[2] = {-1, -1};
  std::thread relay;
};

// One echo: a byte out, the same byte back.
double echo_us(int to, int from) {
  const char byte = 'x';
  char back = 0;
  const auto start = Clock::now();
  if (::write(to, &byte, 1) != 1 || ::read(from, &back, 1) != 1) std::abort();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double echo_us(Client& client, int request) {
  const auto start = Clock::now();
  client.ws.text(true);
  client.ws.write(net::buffer(R"({"id":)" + std::to_string(request) +
                              R"(,"command":"pty_write","params":{"session_id":"echo","data":[120]}})"));
  for (;;) {
    bool binary = false;
    const std::string frame = client.read(binary);
    if (binary && Client::output_bytes(frame) > 0) break;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The three take turns, sample by sample, so that a busy machine weighs on
// each alike.
void BM_KeystrokeEcho(benchmark::State& st) {
  RemoteTerminals remote;
  for (auto _ : st) {
    BarePty bare("cat");
    RelayedPty relayed("cat");
    Client client(remote);
    remote.spawn("echo", "cat");
    // The first write also waits for `stty` to have set raw mode.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> bare_samples;
    std::vector<double> relayed_samples;
    std::vector<double> remote_samples;
    for (int i = 0; i < kEchoSamples; ++i) {
      bare_samples.push_back(echo_us(bare.master, bare.master));
      relayed_samples.push_back(echo_us(relayed.client, relayed.client));
      remote_samples.push_back(echo_us(client, i + 1));
    }
    st.counters["bare_p50_us"] = g_results["bare_echo_p50"] = median(bare_samples);
    st.counters["relayed_p50_us"] = g_results["relayed_echo_p50"] = median(relayed_samples);
    st.counters["remote_p50_us"] = g_results["remote_echo_p50"] = median(remote_samples);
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
    if (g_results.contains("relayed_echo_p50") && g_results.contains("remote_echo_p50")) {
      std::printf("keystroke echo p50: web remote %.0f us vs a plain pty relayed over a loopback TCP socket %.0f us = "
                  "%.2fx (goal: within 2x)\n",
                  g_results["remote_echo_p50"], g_results["relayed_echo_p50"],
                  g_results["remote_echo_p50"] / g_results["relayed_echo_p50"]);
    }
    if (g_results.contains("bare_echo_p50") && g_results.contains("remote_echo_p50")) {
      std::printf("keystroke echo p50: web remote vs a bare pty in the same thread (no socket) %.0f us = %.2fx\n",
                  g_results["bare_echo_p50"], g_results["remote_echo_p50"] / g_results["bare_echo_p50"]);
    }
  });
  return run_benchmarks(argc, argv, reporter);
}
