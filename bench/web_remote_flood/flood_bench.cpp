// The web remote while 100 clients that never sign in each send a 16 MB
// websocket frame, over and over, from 100 loopback addresses. Against the
// same server with no attack, in the same run:
//  - resident memory: idle, the peak during the flood and after it (goal:
//    within 2x idle);
//  - a signed-in client's command latency: 10,000 cheap commands with 64 in
//    flight, p50 and p99 (goal: p99 within 2x of the quiet run).

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/app_state.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "commands/command_row.hpp"
#include "runtime/runtime.hpp"
#include "web_remote/server.hpp"

namespace quaverlin::bench {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 64;
constexpr int kRequests = 10'000;
constexpr int kAttackers = 100;
constexpr std::size_t kFrameBytes = 16 * 1024 * 1024;

std::map<std::string, double> g_results;

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0;
  long pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct RemoteUnderTest {
  RemoteUnderTest() : runtime(runtime::RuntimeOptions{2, 16, {}}), state(runtime) {
    auto table = std::make_shared<commands::CommandTable>();
    table->add(commands::command("get_bench_value", [](app::AppState&, std::string key) { return key; },
                                 commands::arg<std::string>("key")));
    static const std::array<web_remote::WebAsset, 1> assets = {{{"index.html", "<html><head></head></html>"}}};
    web_remote::WebRemoteOptions options;
    options.port = 0;
    options.bind_address = "127.0.0.1";
    options.credentials = {"bench", "bench-password"};
    options.commands = table;
    options.assets = std::make_shared<web_remote::SortedWebAssets>(assets);
    server = *web_remote::WebRemoteServer::start(state, std::move(options));
  }
  ~RemoteUnderTest() { server->stop(); }

  runtime::Runtime runtime;
  app::AppState state;
  std::shared_ptr<web_remote::WebRemoteServer> server;
};

// One signed-in client; 64 requests in flight, one written for each reply.
struct Latencies {
  double p50 = 0;
  double p99 = 0;
};
Latencies signed_in_pipeline(std::uint16_t port, const std::string& token) {
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/ws");
  ws.text(true);
  ws.write(net::buffer(R"({"type":"auth","token":")" + token + "\"}"));
  beast::flat_buffer buffer;
  ws.read(buffer);
  buffer.consume(buffer.size());
  std::vector<Clock::time_point> sent(kRequests + 1);
  std::vector<double> latencies;
  int next = 1;
  auto send_one = [&] {
    sent[next] = Clock::now();
    ws.write(net::buffer(R"({"id":)" + std::to_string(next) + R"(,"command":"get_bench_value","params":{"key":"k"}})"));
    ++next;
  };
  for (int i = 0; i < kInFlight; ++i) send_one();
  for (int done = 0; done < kRequests; ++done) {
    ws.read(buffer);
    const auto frame = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    const auto id = std::strtoull(frame.c_str() + frame.find("\"id\":") + 5, nullptr, 10);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[id]).count());
    if (next <= kRequests) send_one();
  }
  ws.close(websocket::close_code::normal);
  std::sort(latencies.begin(), latencies.end());
  return {latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]};
}

// A client that never signs in: upgrades from its own loopback address and
// sends one 16 MB frame; when the server lets go of it, it comes back a
// little later, until told to stop (100 of them: some 500 attempts a second).
void attacker(int index, std::uint16_t port, const std::string& frame, const std::atomic<bool>& stop,
              std::atomic<std::uint64_t>& attempts) {
  while (!stop.load()) {
    net::io_context io;
    websocket::stream<tcp::socket> ws(io);
    beast::error_code ec;
    auto& socket = ws.next_layer();
    socket.open(tcp::v4(), ec);
    socket.bind({net::ip::make_address("127.0.2." + std::to_string(index + 1)), 0}, ec);
    socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) ws.handshake("127.0.0.1", "/ws", ec);
    if (!ec) {
      // The frame as a client sends it, masked with a zero key: the kernel
      // copies it, nothing else in this process spends time on it.
      std::array<std::uint8_t, 14> header{0x81, 0x80 | 127};
      for (int b = 0; b < 8; ++b) header[2 + b] = static_cast<std::uint8_t>(std::uint64_t{frame.size()} >> (56 - 8 * b));
      net::write(socket, std::array<net::const_buffer, 2>{net::buffer(header), net::buffer(frame)}, ec);
    }
    attempts.fetch_add(1);
    socket.close(ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void BM_SignedInQuiet(benchmark::State& st) {
  RemoteUnderTest remote;
  // Warm: one run unmeasured, then the idle figure.
  signed_in_pipeline(remote.server->port(), remote.server->ws_token());
  g_results["idle_mb"] = resident_mb();
  for (auto _ : st) {
    const auto figures = signed_in_pipeline(remote.server->port(), remote.server->ws_token());
    st.counters["p50_us"] = figures.p50;
    st.counters["p99_us"] = figures.p99;
  }
  g_results["quiet_p99"] = st.counters["p99_us"];
}

void BM_SignedInUnderFlood(benchmark::State& st) {
  static const std::string frame(kFrameBytes, 'x');
  RemoteUnderTest remote;
  signed_in_pipeline(remote.server->port(), remote.server->ws_token());
  const double idle = resident_mb();
  for (auto _ : st) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> attempts{0};
    std::atomic<double> peak{idle};
    std::thread sampler([&] {
      while (!stop.load()) {
        peak = std::max(peak.load(), resident_mb());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::vector<std::thread> attackers;
    for (int i = 0; i < kAttackers; ++i) {
      attackers.emplace_back(attacker, i, remote.server->port(), std::cref(frame), std::cref(stop), std::ref(attempts));
    }
    // The flood is under way before the measured client starts.
    while (attempts.load() < kAttackers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto figures = signed_in_pipeline(remote.server->port(), remote.server->ws_token());
    stop = true;
    for (auto& t : attackers) t.join();
    sampler.join();
    st.counters["p50_us"] = figures.p50;
    st.counters["p99_us"] = figures.p99;
    st.counters["attempts"] = static_cast<double>(attempts.load());
    g_results["flood_idle_mb"] = idle;
    g_results["flood_peak_mb"] = peak.load();
  }
  // What the flood left behind once its connections are gone.
  for (int i = 0; i < 200 && remote.server->open_connections() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  g_results["after_mb"] = resident_mb();
  g_results["flood_p99"] = st.counters["p99_us"];
}

BENCHMARK(BM_SignedInQuiet)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignedInUnderFlood)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::bench

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter.then([](const quaverlin::bench::RatioReporter&) {
    auto& r = quaverlin::bench::g_results;
    if (r.count("flood_peak_mb")) {
      std::printf("resident memory: idle %.1f MB, peak under flood %.1f MB (ratio %.2f, goal <= 2), after %.1f MB (ratio %.2f)\n",
                  r["flood_idle_mb"], r["flood_peak_mb"], r["flood_peak_mb"] / r["flood_idle_mb"], r["after_mb"],
                  r["after_mb"] / r["flood_idle_mb"]);
    }
    if (r.count("quiet_p99") && r.count("flood_p99")) {
      std::printf("signed-in p99: under flood %.0f us, quiet %.0f us, ratio %.2f (goal <= 2)\n", r["flood_p99"],
                  r["quiet_p99"], r["flood_p99"] / r["quiet_p99"]);
    }
  });
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
