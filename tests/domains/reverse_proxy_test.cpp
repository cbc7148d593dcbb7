/*
 * Drives the reverse proxy over real loopback sockets and compares what the client receives with
 * what the upstream was sent. Clients are curl, a WebSocket stream and raw plain or TLS
 * connections; upstreams are an echo server that reports the request it got, or a scripted one
 * that writes exact bytes. The proxy runs on the thread of an IoThread, so the test thread can
 * block on its own sockets meanwhile. Routes are added without the .zorv ending that clients use
 * in the host name.
 */
#include "domains/reverse_proxy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "domains/cert_resolver.hpp"
#include "domains/certificate_manager.hpp"
#include "domains/dns_server.hpp"
#include "domains/dns_test_client.hpp"
#include "domains/echo_backend.hpp"
#include "logging/logger.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "support/idle_connection.hpp"
#include "support/io_thread.hpp"
#include "support/loopback_listener.hpp"
#include "support/loopback_ports.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::domains {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using quaverlin::testing::free_port;
using quaverlin::testing::wait_for_port;


// A running TLS proxy with a CA of its own in a temporary folder. Members are destroyed in reverse
// order: the proxy goes first, then the thread and io_context it runs on, and last the folder with
// the CA files. Keep the proxy declared after io, since it must not outlive it.
class ReverseProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = CertificateManager::load_or_create(dir.path());
    ASSERT_TRUE(m.has_value());
    manager.emplace(std::move(*m));
    auto p = ReverseProxy::make_tls(manager->read_ca_cert().value(), manager->read_ca_key().value());
    ASSERT_TRUE(p.has_value()) << p.error().display();
    proxy = std::move(*p);
    // Port 0 asks the system for a free port; tests read the real one from proxy->port().
    ASSERT_TRUE(proxy->start(io.io(), {0}).has_value());
  }

  // curl through the proxy for `host`, with the CA as the only trust anchor.
  platform::ProcessOutput curl(const std::string& host, std::vector<std::string> extra = {},
                               const std::string& path = "/") {
    const std::string port = std::to_string(proxy->port());
    std::vector<std::string> args{"-sS", "--max-time", "10", "--cacert", manager->ca_cert_path().string(),
                                  "--resolve", host + ":" + port + ":127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("https://" + host + ":" + port + path);
    auto out = platform::run_process({.program = "curl", .args = args});
    EXPECT_TRUE(out.has_value());
    // If curl could not be run at all, the failure is recorded above and the caller goes on with
    // an empty output.
    return out ? *out : platform::ProcessOutput{};
  }

  quaverlin::testing::TempDir dir;
  std::optional<CertificateManager> manager;
  quaverlin::testing::IoThread io;
  std::unique_ptr<ReverseProxy> proxy;
};

TEST_F(ReverseProxyTest, SessionDevServerIsReachedOverHttpsByItsName) {
  // The session's development server, as an agent would start it.
  std::ofstream(dir / "index.html") << "hello from the session";
  // The port has to be known beforehand, since it is passed on the command line and goes into the
  // route.
  const auto port = free_port();
  auto server = platform::ChildProcess::spawn(
      {.program = "python3", .args = {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"}, .cwd = dir.path()},
      {.out = platform::Stdio::null(), .err = platform::Stdio::null()});
  ASSERT_TRUE(server.has_value());
  // The process exists before it listens; without this wait the first request could find nobody on
  // the port.
  ASSERT_TRUE(wait_for_port(port));

  DnsServer dns;
  ASSERT_TRUE(dns.start(io.io(), 0).has_value());
  // Makes a removed route visible: the name then gets an NXDOMAIN answer, which the checks at the
  // end look for.
  dns.set_unrouted_names(UnroutedNames::nxdomain);
  // DNS and the proxy keep separate routes, so the name is added to both here and must be removed
  // from both below.
  dns.add_route("feat-x.myproj");
  proxy->add_route("feat-x.myproj", "127.0.0.1", port);

  auto a = testing::ask_udp(dns.port(), testing::make_query("feat-x.myproj.zorv", dns_type_a));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->answers.size(), 1u);
  // The length is given because the address holds zero bytes; without it the string would end
  // after \x7f.
  EXPECT_EQ(a->answers[0].data, std::string("\x7f\x00\x00\x01", 4));

  auto out = curl("feat-x.myproj.zorv", {"-o", "-"});
  EXPECT_TRUE(out.success()) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "hello from the session");

  // Stopping the session's domain removes both routes.
  dns.remove_route("feat-x.myproj");
  proxy->remove_route("feat-x.myproj");
  auto gone = testing::ask_udp(dns.port(), testing::make_query("feat-x.myproj.zorv", dns_type_a));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->rcode, dns_rcode_nxdomain);
  // The same question over TCP, so that both transports are seen to follow the removal.
  auto tcp_gone = testing::ask_tcp(dns.port(), {testing::make_query("feat-x.myproj.zorv", dns_type_a)});
  ASSERT_EQ(tcp_gone.size(), 1u);
  EXPECT_EQ(tcp_gone[0].rcode, dns_rcode_nxdomain);
  auto not_found = curl("feat-x.myproj.zorv", {"-w", "%{http_code}"});
  // curl's -w prints the status right after the body, hence "zorv404": the body ends with the host
  // and 404 is the code.
  EXPECT_EQ(not_found.stdout_text, "No route configured for: feat-x.myproj.zorv404");
  EXPECT_TRUE(server->terminate(std::chrono::milliseconds(1000)).has_value());
}

TEST_F(ReverseProxyTest, BackendSeesForwardingHeadersAndOwnHost) {
  testing::EchoBackend backend;
  // The route is added in mixed case and asked for in lower case, so the match has to ignore case.
  proxy->add_route("Web.Shop", "127.0.0.1", backend.port());
  auto out = curl("web.shop.zorv", {"-H", "X-Forwarded-For: 10.9.9.9"});
  ASSERT_TRUE(out.success()) << out.stderr_text;
  const std::string& body = out.stdout_text;
  const std::string port = std::to_string(proxy->port());
  // The upstream sees its own address as Host, not the public name, which reaches it in
  // X-Forwarded-Host.
  EXPECT_NE(body.find("Host: 127.0.0.1:" + std::to_string(backend.port())), std::string::npos) << body;
  // The client's own X-Forwarded-For stays and the proxy's entry for the peer follows as a second
  // header. The backend writes one line per header, so both must appear, in this order.
  EXPECT_NE(body.find("X-Forwarded-For: 10.9.9.9\nX-Forwarded-For: 127.0.0.1\n"), std::string::npos) << body;
  EXPECT_NE(body.find("X-Forwarded-Proto: https"), std::string::npos) << body;
  // The browser's address whole, port included, as a redirect must name it.
  EXPECT_NE(body.find("X-Forwarded-Host: web.shop.zorv:" + port + "\n"), std::string::npos) << body;
  EXPECT_NE(body.find("X-Forwarded-Port: " + port + "\n"), std::string::npos) << body;
  EXPECT_NE(body.find("X-Real-IP: 127.0.0.1"), std::string::npos) << body;
  EXPECT_NE(body.find("path: /"), std::string::npos) << body;
}

// Node and Vite bind "localhost", which is ::1 first on Debian: a dev server
// on the IPv6 loopback alone answers through the session's 127.0.0.1 route.
TEST_F(ReverseProxyTest, ADevServerOnTheIpv6LoopbackAloneAnswers) {
  {
    // Tries the IPv6 loopback first, because the backend's constructor throws if it cannot bind
    // there. The probe's socket is closed at the end of the block.
    asio::io_context probe;
    tcp::acceptor v6(probe);
    boost::system::error_code ec;
    v6.open(tcp::v6(), ec);
    if (!ec) v6.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    if (ec) GTEST_SKIP() << "this machine has no IPv6 loopback: " << ec.message();
  }
  testing::EchoBackend backend("::1");
  proxy->add_route("vite.shop", "127.0.0.1", backend.port());
  auto out = curl("vite.shop.zorv", {"-w", "\n%{http_code}"});
  ASSERT_TRUE(out.success()) << out.stderr_text;
  EXPECT_NE(out.stdout_text.find("path: /\n"), std::string::npos) << out.stdout_text;
  EXPECT_TRUE(out.stdout_text.ends_with("\n200")) << out.stdout_text;
}

TEST_F(ReverseProxyTest, CertificateIsIssuedPerParentAndChainsToTheCa) {
  testing::EchoBackend backend;
  proxy->add_route("web.shop", "127.0.0.1", backend.port());
  proxy->add_route("api.shop", "127.0.0.1", backend.port());
  EXPECT_TRUE(curl("web.shop.zorv").success());
  EXPECT_TRUE(curl("api.shop.zorv").success());
  // Both names have the parent "shop", so the second request reuses the certificate made for the
  // first and the count stays at 1.
  EXPECT_EQ(proxy->resolver()->cached_certs(), 1u);
  // A name outside the namespace gets no certificate at all.
  auto outside = curl("example.com", {"-k"});
  EXPECT_FALSE(outside.success());
  // The parent is what remains after the first label and the .zorv ending are taken off:
  // "a.b.c.zorv" gives "b.c". "shop.zorv" has nothing left, and "web.shop.example" is outside the
  // namespace, so both give nullopt.
  EXPECT_EQ(DynamicCertResolver::parent_name("a.b.c.zorv"), "b.c");
  EXPECT_EQ(DynamicCertResolver::parent_name("shop.zorv"), std::nullopt);
  EXPECT_EQ(DynamicCertResolver::parent_name("web.shop.example"), std::nullopt);
}

// Any page can make the browser ask for new names of the namespace: the
// certificates kept are bounded, the oldest making room.
TEST_F(ReverseProxyTest, TheCertificatesKeptAreTheNewestOnes) {
  auto resolver = proxy->resolver();
  const auto first = resolver->resolve("a.n0.zorv");
  ASSERT_TRUE(first);
  // Each name has a parent of its own, so each needs a new certificate. Counting n0 from above,
  // the loop ends at one more than the cap, which pushes out exactly n0.
  for (std::size_t i = 1; i <= DynamicCertResolver::kMaxCachedCerts; ++i) {
    ASSERT_TRUE(resolver->resolve(fmt::format("a.n{}.zorv", i)));
  }
  EXPECT_EQ(resolver->cached_certs(), DynamicCertResolver::kMaxCachedCerts);
  const auto newest = resolver->resolve(fmt::format("b.n{}.zorv", DynamicCertResolver::kMaxCachedCerts));
  ASSERT_TRUE(newest);
  // The names b and c share the parent of the last one made, so both must get the certificate
  // already kept.
  EXPECT_EQ(newest->cert, resolver->resolve(fmt::format("c.n{}.zorv", DynamicCertResolver::kMaxCachedCerts))->cert);
  // The oldest went, and comes back as a new certificate.
  const auto again = resolver->resolve("a.n0.zorv");
  ASSERT_TRUE(again);
  EXPECT_NE(again->cert, first->cert);
  // Bringing n0 back pushed out another entry, so the count is still at the cap.
  EXPECT_EQ(resolver->cached_certs(), DynamicCertResolver::kMaxCachedCerts);
}

// The warning names the upstream but not the query: a sign-in callback's
// code must not end up in a log attached to a bug report.
TEST_F(ReverseProxyTest, UnreachableUpstreamIsABadGatewayLoggedWithoutTheQuery) {
  // Nothing is started on this port, so the connection to the upstream is refused.
  const auto port = free_port();
  proxy->add_route("down.shop", "127.0.0.1", port);
  std::ostringstream logged;
  platform::ProcessOutput out;
  {
    // The sink is registered for this block only. The output is read after the block, when the
    // proxy's thread no longer writes to it.
    logging::SinkRegistration capture(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged), spdlog::level::warn);
    out = curl("down.shop.zorv", {"-w", "\n%{http_code}"}, "/cb?code=SECRETCODE");
  }
  EXPECT_NE(out.stdout_text.find("Bad Gateway: "), std::string::npos) << out.stdout_text;
  // The newline comes from curl's -w format and separates the status from the error text.
  EXPECT_NE(out.stdout_text.find("\n502"), std::string::npos);
  // The path is kept in the log, so the failing request can still be recognised without its query.
  EXPECT_NE(logged.str().find(fmt::format("127.0.0.1:{}/cb", port)), std::string::npos) << logged.str();
  EXPECT_EQ(logged.str().find("SECRETCODE"), std::string::npos) << logged.str();
}

TEST_F(ReverseProxyTest, WebsocketThroughTheProxyEchoes) {
  testing::EchoBackend backend;
  proxy->add_route("ws.shop", "127.0.0.1", backend.port());
  // No run() is needed: the client uses only blocking calls, and the proxy has its own io_context.
  asio::io_context client_io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(manager->ca_cert_path().string());
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::websocket::stream<beast::ssl_stream<tcp::socket>> ws(client_io, tls);
  // Must come before the TLS handshake, since the proxy picks the certificate by the server name
  // the client sends.
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "ws.shop.zorv");
  // verify_peer checks only the chain up to the CA; this callback adds the check that the
  // certificate is for this host.
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("ws.shop.zorv"));
  // The layers are opened from the bottom up: TCP, then TLS, then the WebSocket upgrade. Each of
  // these calls throws on failure, which fails the test.
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy->port()));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("ws.shop.zorv", "/socket");
  // The second message is larger than a TLS record may be (16384 bytes), so it has to pass through
  // the proxy in several pieces and still come back whole.
  for (const std::string& text : {std::string("ping"), std::string(20000, 'x')}) {
    ws.write(asio::buffer(text));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), text);
  }
  ws.close(beast::websocket::close_code::normal);
}

TEST(ReverseProxy, RoutesAreCaseInsensitiveAndReplaced) {
  auto proxy = ReverseProxy::make_plain();
  proxy->add_route("API", "localhost", 3000);
  // Names are stored in lower case, so this replaces the route for "API" instead of adding a
  // second one.
  proxy->add_route("api", "localhost", 3001);
  auto routes = proxy->list_routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].subdomain, "api");
  EXPECT_EQ(routes[0].target_port, 3001);
  proxy->remove_route("ApI");
  EXPECT_TRUE(proxy->list_routes().empty());
  // Removing a name that has no route is allowed and does nothing.
  proxy->remove_route("missing");
}

TEST(ReverseProxy, UnusableCaTextsAreRefused) {
  EXPECT_FALSE(ReverseProxy::make_tls("", "not a key"));
  quaverlin::testing::TempDir dir;
  auto manager = CertificateManager::load_or_create(dir.path()).value();
  // The key is a real one this time, so the error has to be about the certificate text.
  auto r = ReverseProxy::make_tls("no certificate here", manager.read_ca_key().value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No cert found in CA PEM");
}

TEST(ReverseProxy, PlainProxyForwardsWithHttpProto) {
  quaverlin::testing::IoThread io;
  testing::EchoBackend backend;
  auto proxy = ReverseProxy::make_plain();
  ASSERT_TRUE(proxy->start(io.io(), {0}).has_value());
  proxy->add_route("web.shop", "127.0.0.1", backend.port());
  // curl goes straight to the loopback address and gives the routed name in the Host header, so no
  // name has to be resolved.
  auto out = platform::run_process(
      {.program = "curl",
       .args = {"-sS", "--max-time", "10", "-H", "Host: Web.Shop.zorv:8443",
                "http://127.0.0.1:" + std::to_string(proxy->port()) + "/a/b?c=1"}});
  ASSERT_TRUE(out.has_value() && out->success()) << (out ? out->stderr_text : "");
  EXPECT_NE(out->stdout_text.find("X-Forwarded-Proto: http\n"), std::string::npos) << out->stdout_text;
  // The host is passed on as the client wrote it, capitals included, although the route was found
  // without regard to case. Port 8443 is the client's, not the one the proxy listens on.
  EXPECT_NE(out->stdout_text.find("X-Forwarded-Host: Web.Shop.zorv:8443\n"), std::string::npos) << out->stdout_text;
  EXPECT_NE(out->stdout_text.find("path: /a/b?c=1"), std::string::npos);
}

// The upstream learns the address the browser used, port and all, from the
// forwarding headers the proxy sets; the ones a client sends itself are
// dropped, never passed on beside them.
TEST(ReverseProxy, ForwardedHeadersKeepTheBrowsersPortAndReplaceTheClientsOwn) {
  quaverlin::testing::IoThread io;
  testing::EchoBackend backend;
  auto proxy = ReverseProxy::make_plain();
  ASSERT_TRUE(proxy->start(io.io(), {0}).has_value());
  proxy->add_route("web.shop", "127.0.0.1", backend.port());
  const std::string port = std::to_string(proxy->port());
  // Each case pairs the Host a client sends with the X-Forwarded-Host the upstream must see. A
  // port is dropped only when it is empty or is 80, the default of plain HTTP; 443 stays, because
  // this proxy does not speak HTTPS.
  struct Case {
    std::string host_header;
    std::string forwarded_host;
  } cases[] = {
      {"web.shop.zorv:" + port, "web.shop.zorv:" + port},
      {"web.shop.zorv:8443", "web.shop.zorv:8443"},
      {"web.shop.zorv", "web.shop.zorv"},
      {"web.shop.zorv:80", "web.shop.zorv"},  // the plain scheme's own port
      {"web.shop.zorv:443", "web.shop.zorv:443"},
      {"web.shop.zorv:", "web.shop.zorv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_header);
    quaverlin::testing::IdleConnection client("127.0.0.1", proxy->port());
    ASSERT_TRUE(client.send_text(fmt::format(
        "GET /fwd HTTP/1.1\r\nHost: {}\r\nX-Forwarded-Host: evil.example\r\nX-Forwarded-Port: 1\r\n"
        "X-Forwarded-Proto: https\r\nX-Real-IP: 10.9.9.9\r\nConnection: close\r\n\r\n",
        c.host_header)));
    // The backend writes the path after the headers, so once it has arrived the whole header list
    // is in body.
    const std::string body = client.read_until("path: /fwd");
    EXPECT_NE(body.find("\nX-Forwarded-Host: " + c.forwarded_host + "\n"), std::string::npos) << body;
    // This is the port the proxy listens on in every case, even where the Host names 8443 or no
    // port.
    EXPECT_NE(body.find("\nX-Forwarded-Port: " + port + "\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\nX-Forwarded-Proto: http\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\nX-Real-IP: 127.0.0.1\n"), std::string::npos) << body;
    // The port is searched with its newline, so that a real port such as 12345 is not taken for
    // the client's "1".
    for (const char* dropped : {"evil.example", "X-Forwarded-Port: 1\n", "X-Forwarded-Proto: https", "10.9.9.9"}) {
      EXPECT_EQ(body.find(dropped), std::string::npos) << dropped << " in " << body;
    }
  }
}

// The proxy takes the first port it can bind: the standard 443, else 8443.
// A port held by another program (or refused to an unprivileged user) passes
// to the next one, with a warning that names the reason.
TEST(ReverseProxy, APortThatCannotBeBoundFallsBackToTheNext) {
  EXPECT_EQ(default_proxy_ports(), (std::vector<std::uint16_t>{443, 8443}));
  quaverlin::testing::IoThread io;
  std::uint16_t held = 0;
  // Listens on a port of the system's choosing and stores it in held, so the proxy's first choice
  // is taken for sure.
  const int holder = quaverlin::testing::listen_loopback(held);
  const std::uint16_t spare = free_port();
  auto proxy = ReverseProxy::make_plain();
  std::ostringstream logged;
  {
    logging::SinkRegistration capture(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged), spdlog::level::warn);
    // The ports are tried in order: held fails and spare is bound, so start() still succeeds and
    // only a warning tells of the change.
    ASSERT_TRUE(proxy->start(io.io(), {held, spare}).has_value());
  }
  EXPECT_EQ(proxy->port(), spare);
  EXPECT_NE(logged.str().find(fmt::format("Could not bind to port {}: ", held)), std::string::npos) << logged.str();
  EXPECT_NE(logged.str().find(fmt::format(". Falling back to {}.", spare)), std::string::npos) << logged.str();
  auto other = ReverseProxy::make_plain();
  // With no further port to fall back to, start() returns the bind error.
  auto refused = other->start(io.io(), {held});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(fmt::format("Failed to bind proxy to port {}: ", held)))
      << refused.error().text();
  ::close(holder);
}

// Past the cap a newcomer takes the place of the oldest connection that has
// sent no request; one serving a browser keeps its place.
TEST(ReverseProxy, ConnectionsPastTheCapMakeRoomAndNeverTurnAClientAway) {
  using quaverlin::testing::IdleConnection;
  quaverlin::testing::IoThread io;
  testing::EchoBackend backend;
  auto proxy = ReverseProxy::make_plain();
  // The three limits are equal, so the fifth connection is the first to go past any of them.
  proxy->set_connection_caps({.max_connections = 4, .max_waiting = 4, .max_waiting_per_address = 4});
  ASSERT_TRUE(proxy->start(io.io(), {0}).has_value());
  proxy->add_route("web.shop", "127.0.0.1", backend.port());
  const auto port = proxy->port();
  const auto get = [](const char* path) {
    return std::string("GET ") + path + " HTTP/1.1\r\nHost: web.shop.zorv\r\n\r\n";
  };
  IdleConnection browser("127.0.0.1", port);
  ASSERT_TRUE(browser.send_text(get("/first")));
  // Waiting for the answer makes sure the proxy has counted this connection as one with a request
  // before the silent ones arrive.
  EXPECT_NE(browser.read_until("path: /first").find("path: /first"), std::string::npos);
  std::vector<std::unique_ptr<IdleConnection>> silent;
  // Together with the browser these fill the cap: 1 + 3 = 4. The newcomer below is the fifth.
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<IdleConnection>("127.0.0.1", port));
  IdleConnection newcomer("127.0.0.1", port);
  ASSERT_TRUE(newcomer.send_text(get("/new")));
  EXPECT_NE(newcomer.read_until("path: /new").find("path: /new"), std::string::npos);
  // The first silent connection is the oldest without a request, so it is the one closed.
  EXPECT_TRUE(silent.front()->closed_by_server());
  // The browser's connection is older still, but it has sent a request, so it must go on serving.
  ASSERT_TRUE(browser.send_text(get("/second")));
  EXPECT_NE(browser.read_until("path: /second").find("path: /second"), std::string::npos);
}

// An upload asks whether the server will take its body; the proxy sends the
// body whole, so the question is not passed on, and the interim answers a
// server gives all the same (100 Continue, 103 Early Hints) are not taken for
// its answer.
TEST(ReverseProxy, InterimAnswersAreSkippedAndExpectIsNotPassedOn) {
  std::uint16_t upstream_port = 0;
  const int listener = quaverlin::testing::listen_loopback(upstream_port);
  std::string seen;
  // The development server; the proxy's TLS probe comes first and is let go.
  std::thread upstream([&] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // Shutting down the listener makes accept4 fail, which ends the thread even when no POST
      // ever came.
      if (fd < 0) return;
      char chunk[4096];
      std::string got;
      for (;;) {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
        // Stops after the first bytes of anything that is no POST, or once the one-byte body "x"
        // has followed the blank line. The connection stays open after the body, so waiting for
        // its end would block.
        if (!got.starts_with("POST") || got.ends_with("\r\n\r\nx")) break;
      }
      if (!got.starts_with("POST")) {
        ::close(fd);
        continue;
      }
      // Written on this thread and read by the test only after join(), so it needs no lock.
      seen = got;
      // All three answers go out in one send, so the proxy has to find where each interim head
      // ends inside the bytes it has already read.
      const std::string answer =
          "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
          "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
      return;
    }
  });
  quaverlin::testing::IoThread io;
  auto proxy = ReverseProxy::make_plain();
  ASSERT_TRUE(proxy->start(io.io(), {0}).has_value());
  proxy->add_route("web.shop", "127.0.0.1", upstream_port);
  quaverlin::testing::IdleConnection client("127.0.0.1", proxy->port());
  ASSERT_TRUE(client.send_text("POST /upload HTTP/1.1\r\nHost: web.shop.zorv\r\nExpect: 100-continue\r\n"
                               "Content-Length: 1\r\nConnection: close\r\n\r\nx"));
  const std::string answer = client.read_until("ok");
  ::shutdown(listener, SHUT_RDWR);
  // The thread must be done before the listener is closed; otherwise it could call accept4 on a
  // descriptor number that has since been given to something else.
  upstream.join();
  ::close(listener);
  // The client's first bytes are the 201, so neither interim answer was passed on.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 201 Created\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
  // The two extra characters keep the line end of the last header. The head is put in lower case
  // because header names may be written in any case.
  std::string head = seen.substr(0, seen.find("\r\n\r\n") + 2);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(head.find("\r\nexpect:"), std::string::npos) << seen;
}

// send() may take only a part of the text, so this repeats with the rest. MSG_NOSIGNAL turns a
// closed peer into a false result; without it the signal would end the test program.
bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A development server that writes the bytes each test gives it, one
// connection at a time; the proxy's scheme probes (a TLS hello) are let go.
class ScriptedUpstream {
 public:
  using Answer = std::function<void(int fd, const std::string& head)>;
  // The thread starts in the initializer list and uses the listener and answer_ at once, so
  // thread_ has to stay the last member.
  explicit ScriptedUpstream(Answer answer) : answer_(std::move(answer)), thread_([this] { run(); }) {}
  ~ScriptedUpstream() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown wakes a blocked accept4, and join then waits for an answer in progress. An
    // Answer that blocks forever would therefore hang the destructor.
    thread_.join();
    ::close(listener_);
  }
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  void run() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      char chunk[4096];
      // HTTP methods begin with a capital letter and a TLS hello does not, so the first byte tells
      // the two apart.
      const auto is_http = [&] { return !head.empty() && std::isupper(static_cast<unsigned char>(head[0])); };
      // Reads up to the blank line that ends the head, but gives up after the first bytes if they
      // are not HTTP; a probe waits for a reply and would not send that line.
      while (head.find("\r\n\r\n") == std::string::npos && (head.empty() || is_http())) {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        head.append(chunk, static_cast<std::size_t>(n));
      }
      // A probe or a head cut short gets no answer, just the close. The answer has to be complete
      // when answer_ returns, because the connection is closed right after it.
      if (is_http() && head.find("\r\n\r\n") != std::string::npos) answer_(fd, head);
      ::close(fd);
    }
  }

  std::uint16_t port_ = 0;
  // port_ must be declared before this member: the call fills it in, and a later initializer would
  // set it back to 0.
  int listener_ = quaverlin::testing::listen_loopback(port_);
  Answer answer_;
  std::thread thread_;
};

// An event stream reaches the browser while the server still holds it open
// (the server ends it only once the client has the event), and the
// connection serves the next request after the stream ended.
TEST(ReverseProxy, StreamedAnswersArriveAsTheyComeAndTheConnectionGoesOn) {
  std::promise<void> client_has_event;
  // Shared because the lambda is stored in a std::function, which needs a callable that can be
  // copied; a plain future cannot be.
  std::shared_future<void> has_event = client_has_event.get_future().share();
  ScriptedUpstream upstream([has_event](int fd, const std::string& head) {
    if (head.starts_with("GET /events ")) {
      // The chunk size 9 is "data: x" with 7 bytes plus the two newlines that end the event.
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "9\r\ndata: x\n\n\r\n");
      // Holds the stream open without its last chunk. A proxy that waited for the whole answer
      // would have nothing for the client to read here.
      has_event.wait();
      send_all(fd, "0\r\n\r\n");
    } else {
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
    }
  });
  quaverlin::testing::IoThread io;
  auto proxy = ReverseProxy::make_plain();
  ASSERT_TRUE(proxy->start(io.io(), {0}).has_value());
  proxy->add_route("live.shop", "127.0.0.1", upstream.port());
  quaverlin::testing::IdleConnection client("127.0.0.1", proxy->port());
  const bool sent = client.send_text("GET /events HTTP/1.1\r\nHost: live.shop.zorv\r\n\r\n");
  const std::string event = client.read_until("data: x\n\n");
  // Comes before the assertions: if one of them returned early with the upstream still waiting,
  // its destructor would never get past join().
  client_has_event.set_value();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(event.starts_with("HTTP/1.1 200 OK\r\n")) << event;
  EXPECT_NE(event.find("\r\ndata: x\n\n"), std::string::npos) << event;
  const std::string streamed = event + client.read_until("0\r\n\r\n");
  // The last chunk reaches the client only after the upstream was let go, and the chunk framing
  // arrives as the server wrote it.
  EXPECT_TRUE(streamed.ends_with("\r\ndata: x\n\n\r\n0\r\n\r\n")) << streamed;
  // Goes over the same client connection, so the proxy must have found the exact end of the
  // stream.
  ASSERT_TRUE(client.send_text("GET /next HTTP/1.1\r\nHost: live.shop.zorv\r\n\r\n"));
  const std::string next = client.read_until("\r\n\r\nnext");
  EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next;
  EXPECT_TRUE(next.ends_with("\r\n\r\nnext")) << next;
}

// Before its head the proxy can still answer for a failed upstream; after
// it, closing the connection is the only way left to say the answer broke.
TEST(ReverseProxy, AnUpstreamThatBreaksOffIsABadGatewayOrAClosedConnection) {
  // The first case breaks off inside the head, so the client can still get a 502. The second
  // promises 10 bytes and sends 3: head and bytes were already passed on, so the close has to show
  // the loss. Where closed is false, the end of the connection is simply not checked.
  struct Case {
    std::string upstream_sends;
    std::string client_sees;
    bool closed;
  };
  const std::vector<Case> cases{
      {"HTTP/1.1 200 OK\r\nContent-Ty", "HTTP/1.1 502 Bad Gateway\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},
  };
  quaverlin::testing::IoThread io;
  auto proxy = ReverseProxy::make_plain();
  ASSERT_TRUE(proxy->start(io.io(), {0}).has_value());
  for (const Case& c : cases) {
    ScriptedUpstream upstream([&c](int fd, const std::string&) { send_all(fd, c.upstream_sends); });
    // Takes the place of the route to the previous case's upstream, which is gone by now.
    proxy->add_route("cut.shop", "127.0.0.1", upstream.port());
    quaverlin::testing::IdleConnection client("127.0.0.1", proxy->port());
    ASSERT_TRUE(client.send_text("GET / HTTP/1.1\r\nHost: cut.shop.zorv\r\n\r\n"));
    const std::string answer = client.read_until(c.client_sees);
    EXPECT_TRUE(answer.starts_with(c.client_sees)) << answer;
    if (c.closed) {
      EXPECT_TRUE(client.closed_by_server()) << c.upstream_sends;
    }
  }
}

// However the upstream frames a big body (length, chunks, close), the client
// gets it byte for byte, over HTTP/1.1 and HTTP/1.0.
TEST_F(ReverseProxyTest, LargeBodiesArriveWholeHoweverTheyAreFramed) {
  // 5 MiB, far more than socket buffers or a single read usually hold.
  std::string body(5u << 20, '\0');
  std::uint32_t seed = 12345;
  // A generator with a fixed seed gives the same bytes and chunk sizes on every run. The uint32_t
  // arithmetic wraps around, which is defined, and the shift by 24 takes the top byte.
  const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (char& c : body) c = static_cast<char>(next() >> 24);
  std::vector<std::size_t> chunk_sizes;
  for (std::size_t sent = 0; sent < body.size();) {
    // Sizes run from 1 to 70000 and the last one is cut to what is left, so the chunks add up to
    // the body exactly and none is empty. An empty chunk would end the answer early.
    const std::size_t size = std::min<std::size_t>(body.size() - sent, 1 + next() % 70000);
    chunk_sizes.push_back(size);
    sent += size;
  }
  // Captures by reference; body and chunk_sizes are complete before the upstream's thread starts
  // and are only read from then on.
  ScriptedUpstream upstream([&](int fd, const std::string& head) {
    if (head.starts_with("GET /length ")) {
      send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()));
      send_all(fd, body);
    } else if (head.starts_with("GET /chunked ")) {
      send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      std::size_t at = 0;
      for (std::size_t size : chunk_sizes) {
        // Chunk sizes are written in hexadecimal: 70000 becomes "11170".
        send_all(fd, fmt::format("{:x}\r\n", size));
        send_all(fd, std::string_view(body).substr(at, size));
        send_all(fd, "\r\n");
        at += size;
      }
      send_all(fd, "0\r\n\r\n");
    } else {
      // No length and no chunks: the body ends where the connection does, which run() closes after
      // this returns.
      send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      send_all(fd, body);
    }
  });
  proxy->add_route("big.shop", "127.0.0.1", upstream.port());
  for (const char* path : {"/length", "/chunked", "/close"}) {
    for (const char* version : {"--http1.1", "--http1.0"}) {
      auto out = curl("big.shop.zorv", {version}, path);
      EXPECT_TRUE(out.success()) << path << ' ' << version << ": " << out.stderr_text;
      EXPECT_EQ(out.stdout_text.size(), body.size()) << path << ' ' << version;
      // Compared inside EXPECT_TRUE so that a failure does not print both 5 MiB bodies; the size
      // check above gives the numbers.
      EXPECT_TRUE(out.stdout_text == body) << path << ' ' << version;
    }
  }
}

// A browser's connection through the TLS proxy for `host`, trusting only the
// CA, over a plain connection that gives up after a while rather than hang.
class TlsConnection {
 public:
  TlsConnection(const std::filesystem::path& ca_file, const std::string& host, std::uint16_t port)
      : raw_("127.0.0.1", port), ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    // Sends the server name, which the proxy needs to choose a certificate; the next line makes
    // OpenSSL check the certificate against the same name.
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
    SSL_set_fd(ssl_, raw_.fd);
    // False when the connection or the handshake failed, including a certificate that does not
    // verify. From then on send_text() returns false and read_until() returns an empty text.
    shaken_ = raw_.connected && SSL_connect(ssl_) == 1;
  }
  ~TlsConnection() {
    // SSL_set_fd leaves the descriptor with raw_, which is destroyed after this body, so the
    // socket is still there while the TLS state is freed.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  [[nodiscard]] bool send_text(std::string_view text) {
    // SSL_write takes the length as an int and by default reports success only once everything is
    // written.
    return shaken_ && SSL_write(ssl_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
  }
  [[nodiscard]] std::string read_until(std::string_view until) {
    std::string text;
    char chunk[4096];
    // Returns what has arrived as soon as it contains the text, or what there is when the
    // connection ends or times out. The result can hold more than the text or lack it, so callers
    // check it.
    while (shaken_ && text.find(until) == std::string::npos) {
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }
  // Goes away as a closed browser tab does: no TLS goodbye, just the end.
  void leave() const { ::shutdown(raw_.fd, SHUT_RDWR); }

 private:
  quaverlin::testing::IdleConnection raw_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  bool shaken_ = false;
};

// Whether the proxy ends the upstream connection `fd` (it reads the end of
// the stream), waiting for that rather than for a time; the receive limit
// only keeps a proxy that never ends it from hanging the test.
bool proxy_ends_connection(int fd) {
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 0;
  const auto n = ::recv(fd, &byte, 1, 0);
  // The end of the stream or a reset counts as ended. A byte from the proxy or the 20 second limit
  // running out gives false.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A browser tab closed while the server is silent, before its answer or
// during an event stream that sends nothing for minutes: the proxy lets go
// of the upstream connection at once, not at the server's next write.
TEST_F(ReverseProxyTest, AClientThatLeavesReleasesItsUpstreamConnection) {
  struct Case {
    std::string upstream_sends;
    std::string client_waits_for;
  };
  const std::vector<Case> cases{
      {"", ""},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n9\r\ndata: x\n\n\r\n",
       "data: x\n\n"},
  };
  for (const Case& c : cases) {
    // A promise can be set only once, so each case has its own pair and expects a single request.
    std::promise<void> arrived;
    std::promise<bool> ended;
    ScriptedUpstream upstream([&](int fd, const std::string&) {
      send_all(fd, c.upstream_sends);
      arrived.set_value();
      ended.set_value(proxy_ends_connection(fd));
    });
    proxy->add_route("live.shop", "127.0.0.1", upstream.port());
    TlsConnection client(manager->ca_cert_path(), "live.shop.zorv", proxy->port());
    ASSERT_TRUE(client.send_text("GET /events HTTP/1.1\r\nHost: live.shop.zorv\r\n\r\n"));
    // The client may leave only after the request has reached the upstream; leaving earlier could
    // end it before there is an upstream connection to release.
    arrived.get_future().wait();
    const std::string seen = client.read_until(c.client_waits_for);
    EXPECT_NE(seen.find(c.client_waits_for), std::string::npos) << seen;
    client.leave();
    // Blocks until the upstream's recv returns. The upstream writes nothing more after its first
    // bytes, so the proxy can learn of the departure only from the client's side.
    EXPECT_TRUE(ended.get_future().get()) << c.upstream_sends;
  }
}

// An upstream that takes the request and never answers gets 504 once the
// wait for its head is over, and the browser's connection serves on.
TEST_F(ReverseProxyTest, AnUpstreamThatNeverAnswersIsAGatewayTimeout) {
  // Holds the connection without answering until the proxy ends it, so the timeout is what decides
  // and not a close by the server.
  ScriptedUpstream silent([](int fd, const std::string&) { (void)proxy_ends_connection(fd); });
  testing::EchoBackend backend;
  proxy->add_route("silent.shop", "127.0.0.1", silent.port());
  proxy->add_route("web.shop", "127.0.0.1", backend.port());
  // Applies to the proxy as a whole, so the echo backend used below has to answer within the same
  // 100 ms.
  proxy->set_upstream_answer_timeout(std::chrono::milliseconds(100));
  TlsConnection client(manager->ca_cert_path(), "silent.shop.zorv", proxy->port());
  ASSERT_TRUE(client.send_text("GET / HTTP/1.1\r\nHost: silent.shop.zorv\r\n\r\n"));
  const std::string answer = client.read_until("within 100 ms");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 504 Gateway Timeout\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nGateway Timeout: the server sent no answer within 100 ms")) << answer;
  // The TLS connection was opened for silent.shop, yet these requests go to web.shop: the route is
  // chosen by the Host of each request. The second one shows that the connection outlasts a normal
  // answer too.
  for (const char* path : {"/after", "/again"}) {
    ASSERT_TRUE(client.send_text(fmt::format("GET {} HTTP/1.1\r\nHost: web.shop.zorv\r\n\r\n", path)));
    const std::string next = client.read_until(fmt::format("path: {}\n", path));
    EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next;
  }
}

// A browser sends the fully qualified name as it was typed.
TEST(ReverseProxy, AHostWithItsTrailingDotIsRouted) {
  quaverlin::testing::IoThread io;
  testing::EchoBackend backend;
  auto proxy = ReverseProxy::make_plain();
  ASSERT_TRUE(proxy->start(io.io(), {0}).has_value());
  proxy->add_route("main.web.shop", "127.0.0.1", backend.port());
  // The dot stands before the port in one case and ends the header in the other, which also mixes
  // capitals.
  for (const char* host : {"main.web.shop.zorv.:8443", "Main.Web.Shop.ZORV."}) {
    quaverlin::testing::IdleConnection client("127.0.0.1", proxy->port());
    ASSERT_TRUE(client.send_text(fmt::format("GET /dot HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host)));
    const std::string answer = client.read_until("path: /dot");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << host << ": " << answer;
  }
}

// The Host is read as every address is: an IPv6 address in brackets finds
// its route and is forwarded in brackets; a malformed one is answered 400
// with the reason, and the connection goes on.
TEST(ReverseProxy, AHostIsReadAsAnAuthorityAndAMalformedOneIsRefused) {
  quaverlin::testing::IoThread io;
  testing::EchoBackend backend;
  auto proxy = ReverseProxy::make_plain();
  ASSERT_TRUE(proxy->start(io.io(), {0}).has_value());
  // The route is named by the bare address, while clients write it in brackets.
  proxy->add_route("::1", "127.0.0.1", backend.port());
  proxy->add_route("web.shop", "127.0.0.1", backend.port());
  struct Case {
    std::string host_header;
    std::string answer;  // the forwarded host, or the refusal's reason
  };
  // The brackets stay in the forwarded host, and port 80 is dropped as the default of plain HTTP,
  // just as for a name.
  const std::vector<Case> routed{
      {"[::1]:8443", "[::1]:8443"},
      {"[::1]", "[::1]"},
      {"[::1]:80", "[::1]"},
  };
  for (const auto& c : routed) {
    SCOPED_TRACE(c.host_header);
    quaverlin::testing::IdleConnection client("127.0.0.1", proxy->port());
    ASSERT_TRUE(
        client.send_text(fmt::format("GET /v6 HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", c.host_header)));
    const std::string body = client.read_until("path: /v6");
    EXPECT_TRUE(body.starts_with("HTTP/1.1 200 OK\r\n")) << body;
    EXPECT_NE(body.find("\nX-Forwarded-Host: " + c.answer + "\n"), std::string::npos) << body;
  }
  // Ports 0 and 99999 are numbers outside the range, unlike "x1" and "8443x". "::1:8443" has to be
  // refused because it is itself a valid IPv6 address, so the port could not be told apart.
  const std::vector<Case> refused{
      {"web.shop.zorv:x1", "has a port that is no number"},
      {"web.shop.zorv:8443x", "has a port that is no number"},
      {"web.shop.zorv:99999", "has a port outside 1 to 65535"},
      {"web.shop.zorv:0", "has a port outside 1 to 65535"},
      {"[::1", "has an unclosed [ in its host"},
      {"[::1]8443", "has text after its host"},
      {"::1:8443", "has an IPv6 address without brackets"},
      {"user@web.shop.zorv", "names a user"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.host_header);
    quaverlin::testing::IdleConnection client("127.0.0.1", proxy->port());
    // Sent without "Connection: close", because the connection has to take another request after
    // the refusal.
    ASSERT_TRUE(client.send_text(fmt::format("GET /bad HTTP/1.1\r\nHost: {}\r\n\r\n", c.host_header)));
    const std::string reason = "Bad Request: the authority " + c.answer;
    const std::string answer = client.read_until(reason);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + reason)) << answer;
    // The backend would have echoed this path, so its absence shows that the request was not
    // forwarded.
    EXPECT_EQ(answer.find("path: /bad"), std::string::npos) << answer;
    ASSERT_TRUE(client.send_text("GET /next HTTP/1.1\r\nHost: web.shop.zorv\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(client.read_until("path: /next").find("path: /next"), std::string::npos);
  }
}

// An upload over the cap is told why it was not forwarded, with the server's
// own address, over HTTP and HTTPS; the body the client sent along does not
// turn the answer into a reset.
TEST_F(ReverseProxyTest, ABodyOverTheCapIsAnswered413BeforeTheClose) {
  testing::EchoBackend backend;
  proxy->add_route("up.shop", "127.0.0.1", backend.port());
  // A second proxy without TLS beside the fixture's, so the same upload is refused over both.
  auto plain = ReverseProxy::make_plain();
  ASSERT_TRUE(plain->start(io.io(), {0}).has_value());
  plain->add_route("up.shop", "127.0.0.1", backend.port());
  // Announces one byte more than the limit, the smallest length that must be refused.
  const std::string head = fmt::format(
      "POST /upload HTTP/1.1\r\nHost: up.shop.zorv\r\nContent-Length: {}\r\n\r\n", proxy_request_body_limit + 1);
  // Only 256 KiB of the announced body is sent, so the answer cannot depend on the proxy having
  // read all of it. Closing a socket with unread bytes can make TCP send a reset, which may cost
  // the client the answer; the proxy has to avoid that.
  const std::string some_body(256 * 1024, 'x');
  const std::string expected_text = fmt::format(
      "Request body larger than 64 MiB: the local HTTPS proxy does not forward it; send it to the server at "
      "127.0.0.1:{} directly",
      backend.port());
  // The answer must end with the text exactly and announce the close, since the rest of the body
  // can no longer be told from a next request.
  const auto check = [&](const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + expected_text)) << answer;
  };
  {
    SCOPED_TRACE("plain");
    quaverlin::testing::IdleConnection client("127.0.0.1", plain->port());
    ASSERT_TRUE(client.send_text(head + some_body));
    check(client.read_until(expected_text));
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    SCOPED_TRACE("tls");
    TlsConnection client(manager->ca_cert_path(), "up.shop.zorv", proxy->port());
    ASSERT_TRUE(client.send_text(head + some_body));
    check(client.read_until(expected_text));
  }
}

}  // namespace
}  // namespace quaverlin::domains
