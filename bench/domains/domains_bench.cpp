// The local domain servers against references on the same machine:
//  - the HTTPS reverse proxy against nginx as a TLS proxy to the same
//    backend (requests per second, and the p99 each adds over the backend
//    reached directly);
//  - the resolver's UDP queries per second, with the answers counted so that
//    a loss shows;
//  - 1 GiB through the sandbox's SOCKS5 relay against the same bytes sent
//    directly (goal: within 10%).
// Ratios print at the end. nginx missing: its row is skipped.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "bench_support/ratio_reporter.hpp"
#include "domains/certificate_manager.hpp"
#include "domains/dns_server.hpp"
#include "domains/dns_test_client.hpp"
#include "domains/echo_backend.hpp"
#include "domains/reverse_proxy.hpp"
#include "platform/child_process.hpp"
#include "platform/executables.hpp"
#include "sandbox/sandbox_proxy.hpp"
#include "support/io_thread.hpp"
#include "support/loopback_ports.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using quaverlin::testing::IoThread;
using quaverlin::testing::free_port;
using quaverlin::testing::wait_for_port;
using namespace quaverlin;



// Everything the HTTPS rows share, made once.
struct HttpsSetup {
  // Members are destroyed in reverse order, so the proxy goes before the IoThread it was started
  // on, and the directory holding certificates, configuration and logs goes last.
  testing::TempDir dir;
  IoThread io;
  domains::testing::EchoBackend backend;
  std::optional<domains::CertificateManager> ca;
  std::unique_ptr<domains::ReverseProxy> proxy;
  std::optional<platform::ChildProcess> nginx;
  std::uint16_t nginx_port = 0;

  HttpsSetup() {
    ca.emplace(domains::CertificateManager::load_or_create(dir.path()).value());
    proxy = domains::ReverseProxy::make_tls(ca->read_ca_cert().value(), ca->read_ca_key().value()).value();
    (void)proxy->start(io.io(), {0});
    proxy->add_route("web.bench", "127.0.0.1", backend.port());
    // Without nginx the constructor ends here with the nginx member empty, which BM_HttpsNginx
    // later tests to skip its row.
    if (!platform::find_executable("nginx") && !std::filesystem::exists("/usr/sbin/nginx")) return;
    auto leaf = ca->issue({"*.bench.zorv", "bench.zorv"}).value();
    // The port must be known before nginx starts, since it is written into the configuration
    // below.
    nginx_port = free_port();
    const auto prefix = dir / "nginx";
    // nginx does not create the directory of its error log, so it has to exist before the start.
    std::filesystem::create_directories(prefix / "logs");
    // With "daemon off" the spawned process stays the nginx master, so terminate() reaches it. The
    // raised keepalive_requests lets one connection carry all 3000 requests of a row, where
    // nginx's default would close it midway. The temporary stream is closed at the end of this
    // statement, so the file is complete before nginx reads it.
    std::ofstream(prefix / "nginx.conf") << (::getuid() == 0 ? "user root;\n" : "")
        << "worker_processes 1;\ndaemon off;\npid " << (prefix / "nginx.pid").string()
        << ";\nerror_log " << (prefix / "logs/error.log").string()
        << ";\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n keepalive_requests 1000000;\n client_body_temp_path "
        << (prefix / "body").string() << ";\n proxy_temp_path " << (prefix / "proxy").string()
        << ";\n server {\n  listen 127.0.0.1:" << nginx_port << " ssl;\n  ssl_certificate "
        << leaf.cert_path.string() << ";\n  ssl_certificate_key " << leaf.key_path.string()
        << ";\n  location / {\n   proxy_pass http://127.0.0.1:" << backend.port()
        << ";\n   proxy_set_header X-Forwarded-For $remote_addr;\n   proxy_set_header X-Forwarded-Proto https;\n"
           "   proxy_set_header X-Forwarded-Host $host;\n   proxy_set_header X-Real-IP $remote_addr;\n  }\n }\n}\n";
    const std::string program = platform::find_executable("nginx").value_or("/usr/sbin/nginx").string();
    auto child = platform::ChildProcess::spawn(
        {.program = program, .args = {"-p", prefix.string(), "-c", (prefix / "nginx.conf").string()}},
        {.out = platform::Stdio::null(), .err = platform::Stdio::null()});
    // The child is kept only once its port answers, so a set nginx member means a server ready for
    // requests.
    if (child && wait_for_port(nginx_port)) nginx.emplace(std::move(*child));
  }
  ~HttpsSetup() {
    // nginx is stopped before its log is read, so that messages from its shutdown are printed too.
    // If the log was never made, the loop below prints nothing.
    if (nginx) (void)nginx->terminate(std::chrono::milliseconds(2000));
    std::ifstream log(dir / "nginx" / "logs" / "error.log");
    std::string line;
    while (std::getline(log, line)) std::fprintf(stderr, "nginx: %s\n", line.c_str());
  }
};

// Built on the first call and kept until the program exits. Each HTTPS row calls it before its
// timed loop, so making certificates and starting servers is not measured.
HttpsSetup& https_setup() {
  static HttpsSetup setup;
  return setup;
}

// Filled by run_requests under the row's name and read by print_domain_figures after the runs.
std::map<std::string, std::vector<double>> latencies;  // microseconds per row

// A template so that the plain socket and the TLS stream go through the same code. The stream
// comes in already connected, so a sample covers building the request, sending it and reading the
// whole response, but no connect or handshake.
template <class Stream>
void run_requests(benchmark::State& state, Stream& stream, const std::string& host, const std::string& row) {
  // Lives across iterations because a read may take in bytes beyond the current response, and the
  // next read on this stream needs them.
  beast::flat_buffer buffer;
  auto& lat = latencies[row];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    http::request<http::empty_body> req{http::verb::get, "/bench", 11};
    req.set(http::field::host, host);
    http::write(stream, req);
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(stream, buffer, res, ec);
    if (ec) {
      // SkipWithError does not leave a range-based loop by itself, hence the break.
      state.SkipWithError(("read failed: " + ec.message()).c_str());
      break;
    }
    lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (res.result_int() != 200) state.SkipWithError("not 200");
  }
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void tls_requests(benchmark::State& state, std::uint16_t port, const std::string& row) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // The proxy's and nginx's certificates come from this setup's own CA, which the system's store
  // does not know, so verification needs it loaded here.
  tls.load_verify_file(https_setup().ca->ca_cert_path().string());
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<tcp::socket> stream(io, tls);
  // Sends the host name in the TLS handshake (SNI); a connect by IP address would otherwise carry
  // no name at that stage.
  SSL_set_tlsext_host_name(stream.native_handle(), "web.bench.zorv");
  beast::get_lowest_layer(stream).connect({asio::ip::make_address("127.0.0.1"), port});
  // Turns off Nagle's algorithm, which could hold back a small write while earlier data is
  // unacknowledged and so inflate the latency.
  beast::get_lowest_layer(stream).set_option(tcp::no_delay(true));
  stream.handshake(asio::ssl::stream_base::client);
  run_requests(state, stream, "web.bench.zorv", row);
}

void BM_HttpsDirectBackend(benchmark::State& state) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), https_setup().backend.port()});
  s.set_option(tcp::no_delay(true));
  run_requests(state, s, "127.0.0.1", "direct");
}
// A fixed count gives each HTTPS row the same number of samples for its p99. Wall time is used
// because much of the work happens outside this thread.
BENCHMARK(BM_HttpsDirectBackend)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HttpsReverseProxy(benchmark::State& state) { tls_requests(state, https_setup().proxy->port(), "proxy"); }
BENCHMARK(BM_HttpsReverseProxy)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HttpsNginx(benchmark::State& state) {
  if (!https_setup().nginx) {
    state.SkipWithError("nginx is not installed");
    return;
  }
  tls_requests(state, https_setup().nginx_port, "nginx");
}
BENCHMARK(BM_HttpsNginx)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::uint64_t dns_sent = 0;
std::uint64_t dns_answered = 0;

// Queries in flight in a window of 64; an answer missing after a second is lost.
void BM_DnsUdpQueries(benchmark::State& state) {
  IoThread io;
  domains::DnsServer server;
  (void)server.start(io.io(), 0);
  server.add_route("feat-x.myproj");
  // Never run: the client makes only blocking calls, and the context is there because a socket
  // needs one.
  asio::io_context client_io;
  asio::ip::udp::socket socket(client_io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  const asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"), server.port());
  std::vector<std::vector<std::uint8_t>> queries;
  // The 64 packets are encoded once, ahead of the timed loop, and sent again in each iteration.
  for (std::uint16_t id = 0; id < 64; ++id) {
    queries.push_back(domains::testing::make_query("feat-x.myproj.zorv", domains::dns_type_a, id));
  }
  std::array<std::uint8_t, 1024> buffer{};
  for (auto _ : state) {
    for (const auto& q : queries) socket.send_to(asio::buffer(q), target);
    dns_sent += queries.size();
    std::size_t got = 0;
    while (got < queries.size()) {
      pollfd pfd{socket.native_handle(), POLLIN, 0};
      // The one-second limit starts anew with each datagram. If 60 answers come and then a second
      // passes in silence, got stays 60 and the window counts as 4 lost, with that second included
      // in the row's time.
      if (::poll(&pfd, 1, 1000) <= 0) break;
      asio::ip::udp::endpoint from;
      socket.receive_from(asio::buffer(buffer), from);
      ++got;
    }
    dns_answered += got;
  }
  // The rate counts queries sent, not answered: 3000 iterations of 64 make 192000 over the wall
  // time.
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * queries.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DnsUdpQueries)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr std::size_t relay_bytes = 1ull << 30;

// Reads and drops everything of each connection.
class Sink {
 public:
  // Port 0 lets the system choose a free port. The acceptor listens before the thread starts, so a
  // client that connects early waits in the queue.
  Sink() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      std::vector<char> buffer(256 * 1024);
      for (;;) {
        // Declared inside the loop so that its destructor closes the connection once the sender's
        // end of stream is read; send_gib waits for that close. Connections are served one after
        // another.
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        while (!ec) s.read_some(asio::buffer(buffer), ec);
      }
    });
  }
  // The shutdown comes first because on Linux it wakes a thread blocked in accept, which a close
  // alone does not. The accept then fails, the thread returns and the join can finish.
  ~Sink() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // The context must stay declared before the acceptor, which is constructed from it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

void send_gib(tcp::socket& s) {
  std::vector<char> chunk(256 * 1024, 'x');
  // 2^30 bytes in chunks of 2^18 make exactly 4096 writes. A chunk size that does not divide
  // relay_bytes would send more than is reported.
  for (std::size_t sent = 0; sent < relay_bytes; sent += chunk.size()) asio::write(s, asio::buffer(chunk));
  // Half-closes the connection so that the reader sees the end of the stream. Without it the sink
  // would wait for more data while this side waits for the sink's close.
  s.shutdown(tcp::socket::shutdown_send);
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);  // the far end's close: every byte went through
}

void BM_RelayDirect(benchmark::State& state) {
  Sink sink;
  for (auto _ : state) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), sink.port()});
    send_gib(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * relay_bytes));
}
BENCHMARK(BM_RelayDirect)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RelaySocks5(benchmark::State& state) {
  // Destruction runs in reverse: the proxy first, then its IoThread, then the sink it connects to.
  Sink sink;
  IoThread io;
  sandbox::SandboxProxy proxy;
  const auto port = proxy.ensure(io.io()).value();
  // The returned token serves as the SOCKS5 user name below. Its length is sent in one byte, so it
  // must not exceed 255 characters.
  const std::string token = proxy.register_session("bench", {.loopback_ports = {sink.port()}});
  for (auto _ : state) {
    asio::io_context client_io;
    tcp::socket s(client_io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    // Two messages share this buffer: the 3-byte greeting offering user name and password login,
    // then the login itself with the token and an empty password. With a 32-character token it
    // holds 38 bytes, and the second write sends 35.
    std::vector<std::uint8_t> hello{5, 1, 2, 1, static_cast<std::uint8_t>(token.size())};
    hello.insert(hello.end(), token.begin(), token.end());
    hello.push_back(0);
    const std::string host = "127.0.0.1";
    // A CONNECT to an IPv4 address, with the port's high byte first: port 40000 goes out as 156,
    // 64.
    std::vector<std::uint8_t> request{5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(sink.port() >> 8),
                                      static_cast<std::uint8_t>(sink.port() & 0xFF)};
    asio::write(s, asio::buffer(hello.data(), 3));
    std::uint8_t reply[10];
    asio::read(s, asio::buffer(reply, 2));
    asio::write(s, asio::buffer(hello.data() + 3, hello.size() - 3));
    asio::read(s, asio::buffer(reply, 2));
    asio::write(s, asio::buffer(request));
    // A reply with an IPv4 address is 10 bytes: 4 of header, 4 of address, 2 of port. All must be
    // read here, or the rest would be taken in send_gib for the far end's answer. The second byte
    // is the status, zero for success.
    asio::read(s, asio::buffer(reply, 10));
    if (reply[1] != 0) {
      state.SkipWithError("SOCKS5 connect refused");
      return;
    }
    send_gib(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * relay_bytes));
}
BENCHMARK(BM_RelaySocks5)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Takes a copy because it sorts. With 3000 samples the index is 2970, which leaves 29 larger
// values; with 2 samples it is 1, the larger one.
double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// The proxy's figures beside nginx's and the backend's, the DNS loss.
void print_domain_figures(const quaverlin::bench::RatioReporter& r) {
  const double direct_p99 = p99(latencies["direct"]);
  for (const char* row : {"proxy", "nginx"}) {
    // A row that was filtered out or skipped has no samples and prints nothing.
    if (latencies[row].empty()) continue;
    // The std::string makes this a comparison of text, not of pointers. A time of 0.00005 s gives
    // 20000 req/s, and zero seconds prints as 0 instead of dividing by zero.
    const double per_request = r.seconds_or_zero(row == std::string("proxy") ? "BM_HttpsReverseProxy" : "BM_HttpsNginx");
    std::printf("%s: %.0f req/s, p99 %.0f us (adds %.0f us over the backend's %.0f us)\n", row,
                per_request > 0 ? 1.0 / per_request : 0.0, p99(latencies[row]), p99(latencies[row]) - direct_p99,
                direct_p99);
  }
  // Stays zero when the DNS benchmark did not run, and the loss would then divide by zero.
  if (dns_sent > 0) {
    std::printf("dns: %llu queries, %llu answered, loss %.4f%%\n", static_cast<unsigned long long>(dns_sent),
                static_cast<unsigned long long>(dns_answered),
                100.0 * static_cast<double>(dns_sent - dns_answered) / static_cast<double>(dns_sent));
  }
}

}  // namespace

// The rows are looked up by the benchmark functions' names as strings, here and in
// print_domain_figures, so renaming a function means changing them too.
int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  // The time a request takes: the ratio is nginx's requests per second over the proxy's.
  reporter.ratio("BM_HttpsReverseProxy", "BM_HttpsNginx", "reverse proxy / nginx, time per request")
      .ratio("BM_RelaySocks5", "BM_RelayDirect", "1 GiB: SOCKS5 relay / direct")
      .then(print_domain_figures);
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
