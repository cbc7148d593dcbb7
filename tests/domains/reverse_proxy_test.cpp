#include "domains/reverse_proxy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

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


class ReverseProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = CertificateManager::load_or_create(dir.path());
    ASSERT_TRUE(m.has_value());
    manager.emplace(std::move(*m));
    auto p = ReverseProxy::make_tls(manager->read_ca_cert().value(), manager->read_ca_key().value());
    ASSERT_TRUE(p.has_value()) << p.error().display();
    proxy = std::move(*p);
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
  const auto port = free_port();
  auto server = platform::ChildProcess::spawn(
      {.program = "python3", .args = {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"}, .cwd = dir.path()},
      {.out = platform::Stdio::null(), .err = platform::Stdio::null()});
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(wait_for_port(port));

  DnsServer dns;
  ASSERT_TRUE(dns.start(io.io(), 0).has_value());
  dns.set_unrouted_names(UnroutedNames::nxdomain);
  dns.add_route("feat-x.myproj", asio::ip::make_address("127.0.0.1"));
  proxy->add_route("feat-x.myproj", "127.0.0.1", port);

  auto a = testing::ask_udp(dns.port(), testing::make_query("feat-x.myproj.zorv", dns_type_a));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->answers.size(), 1u);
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
  auto tcp_gone = testing::ask_tcp(dns.port(), {testing::make_query("feat-x.myproj.zorv", dns_type_a)});
  ASSERT_EQ(tcp_gone.size(), 1u);
  EXPECT_EQ(tcp_gone[0].rcode, dns_rcode_nxdomain);
  auto not_found = curl("feat-x.myproj.zorv", {"-w", "%{http_code}"});
  EXPECT_EQ(not_found.stdout_text, "No route configured for: feat-x.myproj.zorv404");
  EXPECT_TRUE(server->terminate(std::chrono::milliseconds(1000)).has_value());
}

TEST_F(ReverseProxyTest, BackendSeesForwardingHeadersAndOwnHost) {
  testing::EchoBackend backend;
  proxy->add_route("Web.Shop", "127.0.0.1", backend.port());
  auto out = curl("web.shop.zorv", {"-H", "X-Forwarded-For: 10.9.9.9"});
  ASSERT_TRUE(out.success()) << out.stderr_text;
  const std::string& body = out.stdout_text;
  EXPECT_NE(body.find("Host: 127.0.0.1:" + std::to_string(backend.port())), std::string::npos) << body;
  EXPECT_NE(body.find("X-Forwarded-For: 10.9.9.9\nX-Forwarded-For: 127.0.0.1\n"), std::string::npos) << body;
  EXPECT_NE(body.find("X-Forwarded-Proto: https"), std::string::npos) << body;
  EXPECT_NE(body.find("X-Forwarded-Host: web.shop.zorv"), std::string::npos) << body;
  EXPECT_NE(body.find("X-Real-IP: 127.0.0.1"), std::string::npos) << body;
  EXPECT_NE(body.find("path: /"), std::string::npos) << body;
}

TEST_F(ReverseProxyTest, CertificateIsIssuedPerParentAndChainsToTheCa) {
  testing::EchoBackend backend;
  proxy->add_route("web.shop", "127.0.0.1", backend.port());
  proxy->add_route("api.shop", "127.0.0.1", backend.port());
  EXPECT_TRUE(curl("web.shop.zorv").success());
  EXPECT_TRUE(curl("api.shop.zorv").success());
  EXPECT_EQ(proxy->resolver()->cached_certs(), 1u);
  // A name outside the namespace gets no certificate at all.
  auto outside = curl("example.com", {"-k"});
  EXPECT_FALSE(outside.success());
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
  for (std::size_t i = 1; i <= DynamicCertResolver::kMaxCachedCerts; ++i) {
    ASSERT_TRUE(resolver->resolve(fmt::format("a.n{}.zorv", i)));
  }
  EXPECT_EQ(resolver->cached_certs(), DynamicCertResolver::kMaxCachedCerts);
  const auto newest = resolver->resolve(fmt::format("b.n{}.zorv", DynamicCertResolver::kMaxCachedCerts));
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->cert, resolver->resolve(fmt::format("c.n{}.zorv", DynamicCertResolver::kMaxCachedCerts))->cert);
  // The oldest went, and comes back as a new certificate.
  const auto again = resolver->resolve("a.n0.zorv");
  ASSERT_TRUE(again);
  EXPECT_NE(again->cert, first->cert);
  EXPECT_EQ(resolver->cached_certs(), DynamicCertResolver::kMaxCachedCerts);
}

// The warning names the upstream but not the query: a sign-in callback's
// code must not end up in a log attached to a bug report.
TEST_F(ReverseProxyTest, UnreachableUpstreamIsABadGatewayLoggedWithoutTheQuery) {
  const auto port = free_port();
  proxy->add_route("down.shop", "127.0.0.1", port);
  std::ostringstream logged;
  platform::ProcessOutput out;
  {
    logging::SinkRegistration capture(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged), spdlog::level::warn);
    out = curl("down.shop.zorv", {"-w", "\n%{http_code}"}, "/cb?code=SECRETCODE");
  }
  EXPECT_NE(out.stdout_text.find("Bad Gateway: "), std::string::npos) << out.stdout_text;
  EXPECT_NE(out.stdout_text.find("\n502"), std::string::npos);
  EXPECT_NE(logged.str().find(fmt::format("127.0.0.1:{}/cb", port)), std::string::npos) << logged.str();
  EXPECT_EQ(logged.str().find("SECRETCODE"), std::string::npos) << logged.str();
}

TEST_F(ReverseProxyTest, WebsocketThroughTheProxyEchoes) {
  testing::EchoBackend backend;
  proxy->add_route("ws.shop", "127.0.0.1", backend.port());
  asio::io_context client_io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(manager->ca_cert_path().string());
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::websocket::stream<beast::ssl_stream<tcp::socket>> ws(client_io, tls);
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "ws.shop.zorv");
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("ws.shop.zorv"));
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy->port()));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("ws.shop.zorv", "/socket");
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
  proxy->add_route("api", "localhost", 3001);
  auto routes = proxy->list_routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].subdomain, "api");
  EXPECT_EQ(routes[0].target_port, 3001);
  proxy->remove_route("ApI");
  EXPECT_TRUE(proxy->list_routes().empty());
  proxy->remove_route("missing");
}

TEST(ReverseProxy, UnusableCaTextsAreRefused) {
  EXPECT_FALSE(ReverseProxy::make_tls("", "not a key"));
  quaverlin::testing::TempDir dir;
  auto manager = CertificateManager::load_or_create(dir.path()).value();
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
  auto out = platform::run_process(
      {.program = "curl",
       .args = {"-sS", "--max-time", "10", "-H", "Host: Web.Shop.zorv:8443",
                "http://127.0.0.1:" + std::to_string(proxy->port()) + "/a/b?c=1"}});
  ASSERT_TRUE(out.has_value() && out->success()) << (out ? out->stderr_text : "");
  EXPECT_NE(out->stdout_text.find("X-Forwarded-Proto: http\n"), std::string::npos) << out->stdout_text;
  EXPECT_NE(out->stdout_text.find("X-Forwarded-Host: Web.Shop.zorv\n"), std::string::npos);
  EXPECT_NE(out->stdout_text.find("path: /a/b?c=1"), std::string::npos);
}

// Past the cap a newcomer takes the place of the oldest connection that has
// sent no request; one serving a browser keeps its place.
TEST(ReverseProxy, ConnectionsPastTheCapMakeRoomAndNeverTurnAClientAway) {
  using quaverlin::testing::IdleConnection;
  quaverlin::testing::IoThread io;
  testing::EchoBackend backend;
  auto proxy = ReverseProxy::make_plain();
  proxy->set_connection_caps({.max_connections = 4, .max_waiting = 4, .max_waiting_per_address = 4});
  ASSERT_TRUE(proxy->start(io.io(), {0}).has_value());
  proxy->add_route("web.shop", "127.0.0.1", backend.port());
  const auto port = proxy->port();
  const auto get = [](const char* path) {
    return std::string("GET ") + path + " HTTP/1.1\r\nHost: web.shop.zorv\r\n\r\n";
  };
  IdleConnection browser("127.0.0.1", port);
  ASSERT_TRUE(browser.send_text(get("/first")));
  EXPECT_NE(browser.read_until("path: /first").find("path: /first"), std::string::npos);
  std::vector<std::unique_ptr<IdleConnection>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<IdleConnection>("127.0.0.1", port));
  IdleConnection newcomer("127.0.0.1", port);
  ASSERT_TRUE(newcomer.send_text(get("/new")));
  EXPECT_NE(newcomer.read_until("path: /new").find("path: /new"), std::string::npos);
  EXPECT_TRUE(silent.front()->closed_by_server());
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
      if (fd < 0) return;
      char chunk[4096];
      std::string got;
      for (;;) {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
        if (!got.starts_with("POST") || got.ends_with("\r\n\r\nx")) break;
      }
      if (!got.starts_with("POST")) {
        ::close(fd);
        continue;
      }
      seen = got;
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
  upstream.join();
  ::close(listener);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 201 Created\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
  std::string head = seen.substr(0, seen.find("\r\n\r\n") + 2);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(head.find("\r\nexpect:"), std::string::npos) << seen;
}

}  // namespace
}  // namespace quaverlin::domains
