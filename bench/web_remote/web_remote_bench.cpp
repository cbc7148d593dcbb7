// The web remote against plain Boost.Beast servers, side by side in one run:
//  - a cheap command's round trip, one at a time as a user's clicks come,
//    in turns with the same frame through a websocket echo (p50, p99);
//  - 10,000 cheap commands with 64 in flight over one websocket (p50, p99,
//    requests/s) against a websocket echo;
//  - static file requests/s over keep-alive connections against a file server;
//  - 5 MB/s of event frames to one client for three seconds: every event
//    either arrives or is counted in a missed-events notice.
// Each pair prints its ratio at the end.

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/app_state.hpp"
#include "bench_support/percentile.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "commands/command_row.hpp"
#include "json/parse.hpp"
#include "reference_servers.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "text/base64.hpp"
#include "web_remote/server.hpp"

namespace quaverlin::bench {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// The pipelined runs keep 64 of the 10,000 requests open at a time.
constexpr int kInFlight = 64;
constexpr int kRequests = 10'000;
constexpr int kFileRequests = 20'000;
// Each connection asks for 20,000 / 8 = 2,500 files; the count has to divide evenly for the
// computed rate to match the requests made.
constexpr int kFileConnections = 8;
// The server is started with this pair, and the file clients send it as their Basic authorization.
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";

// Filled by the benchmarks and read when the ratios are printed. A key is present only if its
// benchmark ran, which the printing code relies on.
std::map<std::string, double> g_results;
// Set by round_trip_us when a reply carries another id, and not cleared afterwards.
bool g_wrong_reply = false;

// The application state and its web remote, with one cheap command.
struct RemoteUnderTest {
  RemoteUnderTest() : runtime(runtime::RuntimeOptions{2, 16, {}}), state(runtime) {
    auto table = std::make_shared<commands::CommandTable>();
    table->add(commands::command("get_bench_value", [](app::AppState&, std::string key) { return key; },
                                 commands::arg<std::string>("key")));
    // 20 KiB, the size file_requests_per_second checks for and BM_StaticFileReference writes to
    // disk. All three have to change together, or replies count as failures and the two servers no
    // longer send equal bodies.
    static const std::string script(20 * 1024, 'j');
    static const std::array<web_remote::WebAsset, 2> assets = {
        {{"assets/app.js", script}, {"index.html", "<html><head></head><body></body></html>"}}};
    web_remote::WebRemoteOptions options;
    // Port 0 lets the system pick a free port; the benchmarks ask server->port() for the real one.
    options.port = 0;
    options.bind_address = "127.0.0.1";
    options.credentials = {kUser, kPassword};
    options.commands = table;
    options.assets = std::make_shared<web_remote::SortedWebAssets>(assets);
    server = *web_remote::WebRemoteServer::start(state, std::move(options));
  }
  // The server is stopped before any member is destroyed. The members then go in reverse order,
  // server, state, runtime, so the state outlasts this reference to the server and the runtime
  // outlasts the state.
  ~RemoteUnderTest() { server->stop(); }

  runtime::Runtime runtime;
  app::AppState state;
  std::shared_ptr<web_remote::WebRemoteServer> server;
};

// Reads the digits after the first "id": in the frame, which is five characters long: in
// {"id":42,"x":1} it is found at 1, parsing starts at 6 and gives 42. A frame without it gives 0,
// which no request uses because ids start at 1. Parsing stops at the first non-digit, so the view
// must not end in the middle of readable digits; the callers pass a whole std::string, whose
// terminator ends it.
std::uint64_t reply_id(std::string_view frame) {
  const auto at = frame.find("\"id\":");
  return at == std::string_view::npos ? 0 : std::strtoull(frame.data() + at + 5, nullptr, 10);
}

// Connects, turns off Nagle's algorithm so that small frames are not held back, and upgrades to a
// websocket sending text. Both servers are reached this way, which keeps the client side of each
// comparison equal.
void open_ws(websocket::stream<tcp::socket>& ws, std::uint16_t port) {
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/ws");
  ws.text(true);
}

// 64 requests in flight, one written for each reply read; latency per id.
void pipeline(benchmark::State& st, websocket::stream<tcp::socket>& ws, const std::string& prefix) {
  // Indexed by request id, 1 to 10,000, hence the extra slot; index 0 also keeps the 0 that
  // reply_id gives for a frame without an id within bounds.
  std::vector<Clock::time_point> sent(kRequests + 1);
  std::vector<double> latencies;
  latencies.reserve(kRequests);
  beast::flat_buffer buffer;
  int next = 1;
  auto send_one = [&] {
    // Stamped before the write, so the latency includes the time spent sending.
    sent[next] = Clock::now();
    ws.write(net::buffer(prefix + std::to_string(next) + R"(,"command":"get_bench_value","params":{"key":"k"}})"));
    ++next;
  };
  const auto start = Clock::now();
  for (int i = 0; i < kInFlight; ++i) send_one();
  // Replies may come in any order, as each is matched to its send time by id. The first 9,936
  // replies each trigger another request, which brings the total to 10,000; the last 64 just drain
  // what is in flight.
  for (int done = 0; done < kRequests; ++done) {
    ws.read(buffer);
    const auto id = reply_id(beast::buffers_to_string(buffer.data()));
    // ws.read appends to the buffer, so without this reply_id would keep finding the id of the
    // first frame.
    buffer.consume(buffer.size());
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[id]).count());
    if (next <= kRequests) send_one();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  // With 10,000 sorted latencies these are the elements at index 5,000 and 9,900.
  st.counters["p50_us"] = latencies[latencies.size() / 2];
  st.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  st.counters["req_per_s"] = kRequests / seconds;
  benchmark::DoNotOptimize(latencies.data());
}

void BM_CommandsEchoReference(benchmark::State& st) {
  ReferenceServer echo(ReferenceServer::Kind::websocket_echo);
  for (auto _ : st) {
    net::io_context io;
    websocket::stream<tcp::socket> ws(io);
    open_ws(ws, echo.port());
    // The echo sends the request itself back, id included, so the same pipeline can match its
    // replies.
    pipeline(st, ws, R"({"id":)");
    ws.close(websocket::close_code::normal);
  }
  g_results["echo_p99"] = st.counters["p99_us"];
  g_results["echo_rps"] = st.counters["req_per_s"];
}

void BM_CommandsWebRemote(benchmark::State& st) {
  RemoteUnderTest remote;
  for (auto _ : st) {
    net::io_context io;
    websocket::stream<tcp::socket> ws(io);
    open_ws(ws, remote.server->port());
    // The web remote is sent its token first. The answer is read into a buffer of its own, so that
    // pipeline's first read gets a command's reply.
    ws.write(net::buffer(R"({"type":"auth","token":")" + remote.server->ws_token() + "\"}"));
    beast::flat_buffer auth;
    ws.read(auth);
    pipeline(st, ws, R"({"id":)");
    ws.close(websocket::close_code::normal);
  }
  g_results["remote_p99"] = st.counters["p99_us"];
  g_results["remote_rps"] = st.counters["req_per_s"];
}

constexpr int kRoundTrips = 4'000;

// One request written and its reply read; the time it took in microseconds.
double round_trip_us(websocket::stream<tcp::socket>& ws, beast::flat_buffer& buffer, int id) {
  const auto start = Clock::now();
  ws.write(net::buffer(R"({"id":)" + std::to_string(id) + R"(,"command":"get_bench_value","params":{"key":"k"}})"));
  ws.read(buffer);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (reply_id(beast::buffers_to_string(buffer.data())) != static_cast<std::uint64_t>(id)) g_wrong_reply = true;
  buffer.consume(buffer.size());
  return us;
}

// A cheap command's round trip over the web remote, one request at a time,
// in turns with the same frame sent to the websocket echo, each on its own
// open connection: both equally warm, under the same load.
void BM_RoundTripInTurns(benchmark::State& st) {
  RemoteUnderTest remote;
  ReferenceServer echo(ReferenceServer::Kind::websocket_echo);
  for (auto _ : st) {
    net::io_context io;
    websocket::stream<tcp::socket> to_remote(io);
    websocket::stream<tcp::socket> to_echo(io);
    open_ws(to_remote, remote.server->port());
    open_ws(to_echo, echo.port());
    to_remote.write(net::buffer(R"({"type":"auth","token":")" + remote.server->ws_token() + "\"}"));
    beast::flat_buffer buffer;
    to_remote.read(buffer);
    buffer.consume(buffer.size());
    std::vector<double> ours;
    std::vector<double> reference;
    // Each id goes to both servers in turn, so both series have 4,000 samples, and about 40 of
    // them lie above the 99th percentile.
    for (int id = 1; id <= kRoundTrips; ++id) {
      ours.push_back(round_trip_us(to_remote, buffer, id));
      reference.push_back(round_trip_us(to_echo, buffer, id));
    }
    if (g_wrong_reply) st.SkipWithError("a reply came for another request");
    g_results["trip_p50"] = bench_support::percentile(ours, 0.5);
    g_results["trip_p99"] = bench_support::percentile(ours, 0.99);
    g_results["trip_echo_p50"] = bench_support::percentile(reference, 0.5);
    g_results["trip_echo_p99"] = bench_support::percentile(reference, 0.99);
    st.counters["p50_us"] = g_results["trip_p50"];
    st.counters["p99_us"] = g_results["trip_p99"];
    st.counters["echo_p50_us"] = g_results["trip_echo_p50"];
    st.counters["echo_p99_us"] = g_results["trip_echo_p99"];
    to_remote.close(websocket::close_code::normal);
    to_echo.close(websocket::close_code::normal);
  }
}

// kFileConnections keep-alive connections, each asking for its share.
double file_requests_per_second(std::uint16_t port, bool with_credentials) {
  const std::string authorization = "Basic " + text::encode_base64(std::string(kUser) + ":" + kPassword);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int c = 0; c < kFileConnections; ++c) {
    // The threads capture locals by reference, the shared atomic failure count among them, so they
    // have to be joined before this function returns.
    clients.emplace_back([&] {
      net::io_context io;
      beast::tcp_stream stream(io);
      stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
      stream.socket().set_option(tcp::no_delay(true));
      beast::flat_buffer buffer;
      for (int i = 0; i < kFileRequests / kFileConnections; ++i) {
        // 11 means HTTP/1.1, where a connection stays open by default; the loop sends its next
        // request on the same stream.
        http::request<http::empty_body> request{http::verb::get, "/assets/app.js", 11};
        request.set(http::field::host, "127.0.0.1");
        if (with_credentials) request.set(http::field::authorization, authorization);
        http::write(stream, request);
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        if (response.result() != http::status::ok || response.body().size() != 20 * 1024) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  if (failures > 0) std::fprintf(stderr, "%d file requests failed\n", failures.load());
  return kFileRequests / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_StaticFileReference(benchmark::State& st) {
  // Declared before the server, so the directory is removed after the server has stopped.
  testing::TempDir root;
  std::filesystem::create_directories(root / "assets");
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the server takes requests.
  std::ofstream(root / "assets" / "app.js") << std::string(20 * 1024, 'j');
  ReferenceServer files(ReferenceServer::Kind::file_server, root.path());
  for (auto _ : st) st.counters["req_per_s"] = file_requests_per_second(files.port(), false);
  g_results["file_ref_rps"] = st.counters["req_per_s"];
}

void BM_StaticFileWebRemote(benchmark::State& st) {
  RemoteUnderTest remote;
  for (auto _ : st) st.counters["req_per_s"] = file_requests_per_second(remote.server->port(), true);
  g_results["file_remote_rps"] = st.counters["req_per_s"];
}

// 5 MB/s of 1 KiB events for three seconds to one reading client.
void BM_EventStream5MBps(benchmark::State& st) {
  RemoteUnderTest remote;
  // Events per second: 5 × 1,024 events of 1 KiB. Over three seconds that makes 15,360.
  constexpr int kPerSecond = 5 * 1024;
  constexpr int kSeconds = 3;
  // A JSON string of exactly 1,024 bytes: 1,022 letters and two quotes.
  const std::string payload = "\"" + std::string(1024 - 2, 'e') + "\"";
  for (auto _ : st) {
    net::io_context io;
    websocket::stream<tcp::socket> ws(io);
    open_ws(ws, remote.server->port());
    ws.write(net::buffer(R"({"type":"auth","token":")" + remote.server->ws_token() + "\"}"));
    beast::flat_buffer buffer;
    ws.read(buffer);
    buffer.consume(buffer.size());
    // The pause comes before either clock below starts, so it does not lower the measured rate.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::uint64_t received = 0;
    std::uint64_t missed = 0;
    std::uint64_t bytes = 0;
    const std::uint64_t total = static_cast<std::uint64_t>(kPerSecond) * kSeconds;
    // Events are emitted from a second thread because this one has to keep reading meanwhile.
    std::thread emitter([&] {
      const auto start = Clock::now();
      // A slice is 5,120 / 100 = 51 events. Its deadline is counted from the start, not from the
      // previous slice: event 51 waits until 9 ms, event 102 until 19 ms, event 15,300 until 2,988
      // ms. A slice that runs late is therefore caught up instead of delaying all later ones.
      for (std::uint64_t i = 0; i < total; ++i) {
        // Paced in slices of 10 ms.
        if (i % (kPerSecond / 100) == 0) std::this_thread::sleep_until(start + std::chrono::milliseconds(i * 1000 / kPerSecond));
        remote.state.events().emit_json("bench:event", payload);
      }
    });
    const auto start = Clock::now();
    // Ends when every emitted event is accounted for, for example 15,000 received and notices
    // adding up to 360 missed. The reads block, so the count must reach the total exactly as
    // events are delivered or reported. Other frames add to the bytes alone.
    while (received + missed < total) {
      ws.read(buffer);
      const auto frame = beast::buffers_to_string(buffer.data());
      bytes += frame.size();
      buffer.consume(buffer.size());
      if (frame.starts_with(R"({"event":"bench:event")")) {
        ++received;
      } else if (frame.starts_with(R"({"event":"web_remote:events_missed")")) {
        missed += json::parse(frame)->find("payload")->find("missed")->as_unsigned();
      }
    }
    emitter.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    st.counters["received"] = static_cast<double>(received);
    st.counters["missed_reported"] = static_cast<double>(missed);
    // Decimal megabytes of whole frames, wrapping included. The payloads alone come to about 5.24
    // MB/s when all of them arrive in three seconds.
    st.counters["MB_per_s"] = bytes / seconds / 1e6;
    ws.close(websocket::close_code::normal);
  }
}

// One iteration each, because a body already makes thousands of requests or streams for three
// seconds. Real time is used since much of the work happens on threads other than the benchmark's
// own.
BENCHMARK(BM_RoundTripInTurns)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandsEchoReference)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandsWebRemote)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StaticFileReference)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StaticFileWebRemote)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventStream5MBps)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::bench

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  // Both pairs are measured inside their runs (latencies, requests per second).
  reporter.then([](const quaverlin::bench::RatioReporter&) {
    // Each count() test below keeps operator[] from inserting a zero for a benchmark that was
    // filtered out, which would then be printed as a result or used as a divisor.
    auto& r = quaverlin::bench::g_results;
    // One key is enough here, as BM_RoundTripInTurns stores all four together.
    if (r.count("trip_p50")) {
      std::printf("a command's round trip: web remote p50 %.0f us, p99 %.0f us; websocket echo p50 %.0f us, p99 %.0f "
                  "us; ratio p50 %.2f, p99 %.2f\n",
                  r["trip_p50"], r["trip_p99"], r["trip_echo_p50"], r["trip_echo_p99"], r["trip_p50"] / r["trip_echo_p50"],
                  r["trip_p99"] / r["trip_echo_p99"]);
    }
    // Latency is divided remote by echo but throughput echo by remote, so in both a value above 1
    // means the web remote is slower: 50,000 requests/s for the echo against 25,000 gives 2.00.
    // The static file ratio is turned the same way.
    if (r.count("echo_p99") && r.count("remote_p99")) {
      std::printf("commands p99: web remote %.0f us, echo %.0f us, ratio %.2f; throughput ratio %.2f\n",
                  r["remote_p99"], r["echo_p99"], r["remote_p99"] / r["echo_p99"], r["echo_rps"] / r["remote_rps"]);
    }
    if (r.count("file_ref_rps") && r.count("file_remote_rps")) {
      std::printf("static files: web remote %.0f req/s, Beast file server %.0f req/s, ratio %.2f (goal <= 2)\n",
                  r["file_remote_rps"], r["file_ref_rps"], r["file_ref_rps"] / r["file_remote_rps"]);
    }
  });
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
