#include "sandbox/sandbox_proxy.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/child_process.hpp"
#include "sandbox/client_hello.hpp"
#include "platform/process.hpp"
#include "sandbox/carrier_lines.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/tls_server_name.hpp"
#include "support/connect_proxy.hpp"
#include "support/http_test_server.hpp"
#include "support/idle_connection.hpp"
#include "support/io_thread.hpp"
#include "support/loopback_listener.hpp"
#include "support/loopback_ports.hpp"
#include "support/no_new_threads.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "text/base64.hpp"

namespace quaverlin::sandbox {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using quaverlin::testing::IoThread;
using quaverlin::testing::free_port;


// A local server standing in for an allowed host: answers one line per
// connection and closes.
class LineServer {
 public:
  LineServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec) return;
        const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nhello\n";
        asio::write(s, asio::buffer(reply), ec);
      }
    });
  }
  ~LineServer() {
    boost::system::error_code ec;
    // The shutdown ends the blocking accept; the acceptor is closed only once
    // its thread is done with it.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    acceptor_.close(ec);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

platform::ProcessOutput curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-sS", "--max-time", "5", "--noproxy", ""});
  auto out = platform::run_process({.program = "curl", .args = args, .env_remove = {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "no_proxy"}});
  EXPECT_TRUE(out.has_value());
  return out ? *out : platform::ProcessOutput{};
}

class SandboxProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = proxy.ensure(io.io());
    ASSERT_TRUE(p.has_value());
    port = *p;
    token = proxy.register_session("s1", {.allowed_hosts = {"allowed.test"}, .loopback_ports = {server.port()}});
  }
  std::string http_proxy(const std::string& user) { return "http://" + user + "@127.0.0.1:" + std::to_string(port); }
  std::string socks_proxy(const std::string& user) {
    return "socks5h://" + user + ":x@127.0.0.1:" + std::to_string(port);
  }

  IoThread io;
  LineServer server;
  SandboxProxy proxy;
  std::uint16_t port = 0;
  std::string token;
};

TEST_F(SandboxProxyTest, SessionReachesItsOwnServiceOverHttpAndSocks) {
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/";
  auto http = curl({"-x", http_proxy(token), url});
  EXPECT_EQ(http.stdout_text, "hello\n") << http.stderr_text;
  auto socks = curl({"-x", socks_proxy(token), url});
  EXPECT_EQ(socks.stdout_text, "hello\n") << socks.stderr_text;
  auto tunnel = curl({"-p", "-x", http_proxy(token), url});
  EXPECT_EQ(tunnel.stdout_text, "hello\n") << tunnel.stderr_text;
  EXPECT_TRUE(proxy.blocked().empty());
  EXPECT_EQ(proxy.ensure(io.io()).value(), port);
}

// What a sandboxed process is given: every variable a client reads, each
// naming the token with a password as well (SOCKS clients offer their
// user name only together with one); nothing bypasses the proxy.
TEST_F(SandboxProxyTest, TheProcessVariablesLeadEveryClientThroughTheProxy) {
  const auto env = sandbox_proxy_env(port, token);
  const std::string at = token + ":x@127.0.0.1:" + std::to_string(port);
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    EXPECT_EQ(env.at(name), "http://" + at) << name;
  }
  for (const char* name : {"ALL_PROXY", "all_proxy"}) EXPECT_EQ(env.at(name), "socks5h://" + at) << name;
  EXPECT_EQ(env.at("NO_PROXY"), "");
  EXPECT_EQ(env.at("no_proxy"), "");

  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/";
  for (const char* name : {"http_proxy", "ALL_PROXY"}) {
    auto out = platform::run_process({.program = "curl",
                                      .args = {"-sS", "--max-time", "5", url},
                                      .env = {{name, env.at(name)}},
                                      .env_remove = {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY",
                                                     "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "no_proxy"}});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->stdout_text, "hello\n") << name << ": " << out->stderr_text;
  }
  EXPECT_TRUE(proxy.blocked().empty());
}

// A kept-alive connection carries several requests (an MCP client's
// initialize, its notification, its listing): each reaches the server in
// origin form without the proxy's credentials, whatever frames its body,
// and a request for another destination on the same connection is checked
// as the first was.
TEST_F(SandboxProxyTest, EveryRequestOfAKeptAliveConnectionIsRewritten) {
  quaverlin::testing::HttpTestServer mcp(
      [](const quaverlin::testing::RecordedRequest& request) {
        const bool origin_form = request.target.starts_with("/");
        const bool credentials = request.headers.contains("proxy-authorization");
        if (!origin_form || credentials) return quaverlin::testing::CannedReply{404, "not found"};
        return quaverlin::testing::CannedReply{200, "{\"seen\":\"" + request.body + "\"}"};
      },
      {.tls = false});
  const std::string token = proxy.register_session(
      "mcp", {.allowed_hosts = {}, .loopback_ports = {static_cast<std::uint16_t>(mcp.port())}});
  const std::string url = "http://localhost:" + std::to_string(mcp.port()) + "/mcp";
  const std::string proxy_url = http_proxy(token);
  struct Case {
    std::string name;
    std::vector<std::string> body_args;
  };
  const Case cases[] = {
      {"length", {"-d", "x"}},
      {"chunked", {"-H", "Transfer-Encoding: chunked", "-d", "x"}},
      {"no body", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mcp.reset_counts();
    std::vector<std::string> args{"-x", proxy_url, "-w", "%{http_code}\n"};
    args.insert(args.end(), c.body_args.begin(), c.body_args.end());
    for (int i = 0; i < 3; ++i) args.push_back(url + "?n=" + std::to_string(i));
    const auto out = curl(args);
    const std::string answer = c.body_args.empty() ? "{\"seen\":\"\"}200\n" : "{\"seen\":\"x\"}200\n";
    EXPECT_EQ(out.stdout_text, answer + answer + answer) << out.stderr_text;
    const auto requests = mcp.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) EXPECT_EQ(request.connection, requests.front().connection);
  }
  // The connection's later request for a refused destination is refused.
  const auto mixed = curl({"-x", proxy_url, "-s", "-w", "%{http_code}\n", "-o", "/dev/null", url, "-o", "/dev/null",
                           "http://localhost:" + std::to_string(free_port()) + "/"});
  EXPECT_EQ(mixed.stdout_text, "200\n403\n") << mixed.stderr_text;
}

// The server behind an admitted destination is told that destination as
// the Host of every request of the connection, never the Host the client
// sent (which would reach another site behind a shared front end).
TEST_F(SandboxProxyTest, TheServerIsToldTheCheckedHostOnEveryRequest) {
  quaverlin::testing::HttpTestServer origin(
      [](const quaverlin::testing::RecordedRequest&) { return quaverlin::testing::CannedReply{200, "ok"}; },
      {.tls = false});
  const std::string token = proxy.register_session(
      "front", {.allowed_hosts = {}, .loopback_ports = {static_cast<std::uint16_t>(origin.port())}});
  const std::string authority = "localhost:" + std::to_string(origin.port());
  const auto out = curl({"-x", http_proxy(token), "-H", "Host: evil.example", "-w", "%{http_code}\n",
                         "http://" + authority + "/a", "http://" + authority + "/b"});
  EXPECT_EQ(out.stdout_text, "ok200\nok200\n") << out.stderr_text;
  const auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.headers.at("host"), authority) << request.target;
    EXPECT_EQ(request.raw.find("evil.example"), std::string::npos) << request.raw;
    EXPECT_EQ(request.connection, requests.front().connection);
  }
}

// The refusal's answer says why, in the words the terminal shows, so an
// agent can tell its user what to change.
TEST_F(SandboxProxyTest, ARefusalSaysWhyInItsBody) {
  const auto out = curl({"-x", http_proxy(token), "-w", "%{http_code}", "http://example.com/"});
  EXPECT_EQ(out.stdout_text,
            "[sandbox] Blocked GET to example.com:80: the host is not on the sandbox's allow-list. To allow it, add "
            "\"example.com\" to the setting sandbox.allowed_domains.\n403");
}

TEST_F(SandboxProxyTest, OtherDestinationsAreBlockedAndRecorded) {
  const std::string other_port = std::to_string(free_port());
  auto loopback = curl({"-x", http_proxy(token), "-w", "%{http_code}", "-o", "/dev/null", "http://localhost:" + other_port + "/"});
  EXPECT_EQ(loopback.stdout_text, "403");
  auto name = curl({"-x", http_proxy(token), "-w", "%{http_code}", "-o", "/dev/null", "http://example.com/"});
  EXPECT_EQ(name.stdout_text, "403");
  auto socks = curl({"-x", socks_proxy(token), "http://127.0.0.1:" + other_port + "/"});
  EXPECT_FALSE(socks.success());
  auto blocked = proxy.blocked();
  ASSERT_EQ(blocked.size(), 3u);
  EXPECT_EQ(blocked[0].session_id, "s1");
  EXPECT_EQ(blocked[0].protocol, "GET");
  EXPECT_EQ(blocked[1].host, "example.com");
  EXPECT_EQ(blocked[2].protocol, "SOCKS5");
}

TEST_F(SandboxProxyTest, MissingOrWrongTokensAreRefused) {
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/";
  auto none = curl({"-x", "http://127.0.0.1:" + std::to_string(port), "-w", "%{http_code}", "-o", "/dev/null", url});
  EXPECT_EQ(none.stdout_text, "407");
  auto wrong = curl({"-x", http_proxy("not-a-token"), "-w", "%{http_code}", "-o", "/dev/null", url});
  EXPECT_EQ(wrong.stdout_text, "407");
  EXPECT_FALSE(curl({"-x", socks_proxy("not-a-token"), url}).success());
  proxy.unregister_session("s1");
  auto gone = curl({"-x", http_proxy(token), "-w", "%{http_code}", "-o", "/dev/null", url});
  EXPECT_EQ(gone.stdout_text, "407");
}

TEST_F(SandboxProxyTest, SocksRawAddressesOutsideLoopbackAreRefused) {
  asio::io_context client_io;
  tcp::socket s(client_io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::vector<std::uint8_t> hello{5, 2, 0, 2};
  asio::write(s, asio::buffer(hello));
  std::uint8_t choice[2];
  asio::read(s, asio::buffer(choice));
  EXPECT_EQ(choice[1], 2);
  std::vector<std::uint8_t> auth{1, static_cast<std::uint8_t>(token.size())};
  auth.insert(auth.end(), token.begin(), token.end());
  auth.push_back(0);
  asio::write(s, asio::buffer(auth));
  std::uint8_t status[2];
  asio::read(s, asio::buffer(status));
  EXPECT_EQ(status[1], 0);
  std::vector<std::uint8_t> request{5, 1, 0, 1, 93, 184, 216, 34, 0, 80};
  asio::write(s, asio::buffer(request));
  std::uint8_t reply[10];
  asio::read(s, asio::buffer(reply));
  EXPECT_EQ(reply[1], 8);
}

// What a proxy answers to one raw request (curl rewrites "127.1" as
// "127.0.0.1" before sending it, so the requests are written by hand).
std::string raw_exchange(std::uint16_t port, const std::string& request, std::size_t reply_size) {
  asio::io_context client_io;
  tcp::socket s(client_io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(request));
  std::string reply(reply_size, '\0');
  boost::system::error_code ec;
  const auto got = asio::read(s, asio::buffer(reply), ec);
  reply.resize(got);
  return reply;
}

std::string socks_connect(const std::string& token, const std::string& name, std::uint16_t port) {
  std::string request{5, 1, 2, 1, static_cast<char>(token.size())};
  request += token;
  request += std::string{1, 'x', 5, 1, 0, 3, static_cast<char>(name.size())};
  request += name;
  request += std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  return request;
}

// A tunnel the machine has no thread to spare for (its task limit reached)
// is closed at both ends: the client sees its connection end, rather than
// wait on a relay that never runs, and the proxy goes on.
TEST_F(SandboxProxyTest, ATunnelWithoutAThreadToRelayItIsClosed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string request = "CONNECT 127.0.0.1:" + std::to_string(server.port()) +
                              " HTTP/1.1\r\nProxy-Authorization: Basic " + text::encode_base64(token + ":x") +
                              "\r\n\r\n";
  const auto tunnel = [&] {
    // One tunnel first, with threads to spare: the proxy's resolver has its
    // thread from then on.
    if (!raw_exchange(port, request, 4096).ends_with("hello\n")) std::_Exit(5);
    quaverlin::testing::forbid_new_threads();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) std::_Exit(2);
    const timeval patience{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::_Exit(2);
    std::string reply;
    char chunk[512];
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got == 0) break;
      if (got < 0) std::_Exit(1);  // still open: nothing ended the connection
      reply.append(chunk, static_cast<std::size_t>(got));
    }
    std::_Exit(reply.starts_with("HTTP/1.1 200") ? 0 : 4);
  };
  EXPECT_EXIT(tunnel(), ::testing::ExitedWithCode(0), "");
}

// A client that leaves while its tunnel still carries the server's bytes:
// the relay's next write to it fails, and the proxy goes on, in a process
// that leaves SIGPIPE at its default too (a write to a socket whose peer is
// gone raises it, and the default ends the process). The server speaks only
// once the client's end has reached it, so every round writes to a client
// already gone.
TEST_F(SandboxProxyTest, AClientThatLeavesMidTunnelLeavesTheProxyRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::uint16_t server_port = 0;
  const int listening = quaverlin::testing::listen_loopback(server_port);
  ASSERT_TRUE(proxy.add_loopback_port("s1", server_port));
  const std::string request = "CONNECT 127.0.0.1:" + std::to_string(server_port) +
                              " HTTP/1.1\r\nProxy-Authorization: Basic " + text::encode_base64(token + ":x") +
                              "\r\n\r\n";
  const auto leave_mid_tunnel = [&] {
    ::signal(SIGPIPE, SIG_DFL);
    for (int round = 0; round < 20; ++round) {
      {
        const quaverlin::testing::IdleConnection client("127.0.0.1", port);
        if (!client.connected || !client.send_text(request)) std::_Exit(2);
        if (!client.read_until("\r\n\r\n").starts_with("HTTP/1.1 200")) std::_Exit(4);
      }
      const int upstream = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (upstream < 0) std::_Exit(2);
      // Bounds only: a relay that never ends the tunnel fails the test.
      const timeval patience{30, 0};
      ::setsockopt(upstream, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      ::setsockopt(upstream, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
      char chunk[16384] = {};
      // Until the client's end arrives; then until the relay, done with the
      // tunnel, closes this end too.
      ssize_t moved = 0;
      while ((moved = ::recv(upstream, chunk, sizeof chunk, 0)) > 0) {
      }
      if (moved < 0) std::_Exit(1);
      while ((moved = ::send(upstream, chunk, sizeof chunk, MSG_NOSIGNAL)) > 0) {
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) std::_Exit(1);
      ::close(upstream);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(leave_mid_tunnel(), ::testing::ExitedWithCode(0), "");
  ::close(listening);
}

// A port opened to a registered session after its registration is reached
// with the token it already holds, over CONNECT and SOCKS5 alike; another
// session's registration stays shut to it, and an unknown session opens none.
TEST_F(SandboxProxyTest, APortOpenedLaterIsReachedWithTheSameToken) {
  LineServer later;
  const std::string other = proxy.register_session("s2", {.allowed_hosts = {}, .loopback_ports = {}});
  const auto connect_to = [&](const std::string& user) {
    return raw_exchange(port,
                        "CONNECT localhost:" + std::to_string(later.port()) + " HTTP/1.1\r\nProxy-Authorization: Basic " +
                            text::encode_base64(user + ":x") + "\r\n\r\n",
                        12);
  };
  EXPECT_EQ(connect_to(token), "HTTP/1.1 403");
  EXPECT_TRUE(proxy.add_loopback_port("s1", later.port()));
  EXPECT_FALSE(proxy.add_loopback_port("nobody", later.port()));
  EXPECT_EQ(connect_to(token), "HTTP/1.1 200");
  auto socks = curl({"-x", socks_proxy(token), "http://localhost:" + std::to_string(later.port()) + "/"});
  EXPECT_EQ(socks.stdout_text, "hello\n") << socks.stderr_text;
  // The session's own service is still open to it.
  EXPECT_EQ(curl({"-x", http_proxy(token), "http://localhost:" + std::to_string(server.port()) + "/"}).stdout_text,
            "hello\n");
  EXPECT_EQ(connect_to(other), "HTTP/1.1 403");
}

// An allowed name is resolved once and its address checked before it is
// dialled: "127.1" is on the allow-list and resolves to 127.0.0.1, where the
// session's own service even listens, and is refused all the same; only the
// loopback names reach the session's own ports.
TEST_F(SandboxProxyTest, AnAllowedNameThatResolvesToLoopbackIsRefused) {
  const std::string tricky = proxy.register_session("s2", {.allowed_hosts = {"127.1"}, .loopback_ports = {server.port()}});
  std::vector<BlockedAttempt> heard;
  std::mutex heard_mutex;
  proxy.set_block_listener([&](const BlockedAttempt& attempt) {
    std::lock_guard lock(heard_mutex);
    heard.push_back(attempt);
  });
  const std::string port_text = std::to_string(server.port());
  const std::string credentials = "Proxy-Authorization: Basic " + text::encode_base64(tricky + ":x") + "\r\n";
  const auto tunnel = raw_exchange(port, "CONNECT 127.1:" + port_text + " HTTP/1.1\r\n" + credentials + "\r\n", 12);
  EXPECT_EQ(tunnel, "HTTP/1.1 403");
  const auto get = raw_exchange(port, "GET http://127.1:" + port_text + "/ HTTP/1.1\r\n" + credentials + "\r\n", 12);
  EXPECT_EQ(get, "HTTP/1.1 403");
  // Method choice, authentication status, then the request's reply: 02, not allowed.
  const auto socks = raw_exchange(port, socks_connect(tricky, "127.1", server.port()), 14);
  ASSERT_EQ(socks.size(), 14u);
  EXPECT_EQ(socks[5], 2);
  // The loopback name itself still reaches the session's own port.
  auto own = curl({"-x", http_proxy(tricky), "http://localhost:" + port_text + "/"});
  EXPECT_EQ(own.stdout_text, "hello\n") << own.stderr_text;

  const auto blocked = proxy.blocked();
  ASSERT_EQ(blocked.size(), 3u);
  for (const auto& attempt : blocked) {
    EXPECT_EQ(attempt.reason, BlockReason::refused_address);
    EXPECT_EQ(attempt.address, "127.0.0.1");
    EXPECT_EQ(attempt.address_kind, "a loopback address");
  }
  std::lock_guard lock(heard_mutex);
  // The listener hears of each destination once.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(blocked_notice(heard.front()),
            "[sandbox] Blocked CONNECT to 127.1:" + port_text +
                ": the name resolves to 127.0.0.1, a loopback address, which the sandbox never reaches; no setting "
                "allows it.");
}

TEST(Sandbox, ConfinesWritesAndNetworkAndFiltersThroughTheProxy) {
  const auto& capability = current_sandbox_capability();
  if (!capability.available) GTEST_SKIP() << "sandbox unavailable here: " << capability.reason;
  quaverlin::testing::TempDir worktree;
  quaverlin::testing::TempDir outside;
  const char* home = ::getenv("HOME");
  const std::filesystem::path home_escape =
      std::filesystem::path(home ? home : "/root") / (".quaverlin-sandbox-escape-" + std::to_string(::getpid()));
  LineServer server;
  const std::string own = std::to_string(server.port());
  const std::string other = std::to_string(free_port());
  const std::string script =
      "curl -sS --max-time 5 http://localhost:" + own + "/; "
      "curl -sS --max-time 5 -o /dev/null -w 'blocked=%{http_code}\\n' http://localhost:" + other + "/; "
      "curl -sS --max-time 5 --noproxy '*' http://127.0.0.1:" + other + "/ >/dev/null 2>&1; echo direct=$?; "
      "echo x > in-worktree && echo worktree=ok; "
      "echo x > " + (outside / "escape").string() + " 2>/dev/null; echo tmp=$?; "
      "echo x > " + home_escape.string() + " 2>/dev/null; echo home=$?";
  auto out = platform::run_process({.program = QUAVERLIN_SANDBOX_PROGRAM,
                                    .args = {"run", "--worktree", worktree.path().string(), "--allow-port", own, "--",
                                             "sh", "-c", script},
                                    .timeout = std::chrono::milliseconds(30000)});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success()) << out->stderr_text;
  EXPECT_NE(out->stdout_text.find("hello\n"), std::string::npos) << out->stdout_text;
  EXPECT_NE(out->stdout_text.find("blocked=403"), std::string::npos) << out->stdout_text;
  EXPECT_NE(out->stdout_text.find("direct=7"), std::string::npos) << out->stdout_text;
  EXPECT_NE(out->stdout_text.find("worktree=ok"), std::string::npos);
  EXPECT_EQ(out->stdout_text.find("tmp=0"), std::string::npos) << out->stdout_text;
  EXPECT_TRUE(std::filesystem::exists(worktree / "in-worktree"));
  EXPECT_FALSE(std::filesystem::exists(outside / "escape"));
  // The home inside is a private empty one: nothing written there comes out.
  EXPECT_FALSE(std::filesystem::exists(home_escape));
  std::error_code ec;
  std::filesystem::remove(home_escape, ec);
  EXPECT_NE(out->stderr_text.find("blocked GET to localhost:" + other), std::string::npos) << out->stderr_text;
}

TEST(Sandbox, ProgramWithoutArgumentsPrintsUsage) {
  auto out = platform::run_process({.program = QUAVERLIN_SANDBOX_PROGRAM});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 2);
  EXPECT_NE(out->stderr_text.find("usage: quaverlin_sandbox run"), std::string::npos);
}

}  // namespace
}  // namespace quaverlin::sandbox

namespace quaverlin::sandbox {
namespace {

// A client inside the sandbox that connects and sends nothing holds one of
// the program's descriptors: the proxy lets go of it once the handshake's
// time is up, as it does of one that stops halfway.
TEST_F(SandboxProxyTest, AClientThatSendsNothingIsLetGo) {
  asio::io_context client_io;
  tcp::socket silent(client_io);
  silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const auto connected = std::chrono::steady_clock::now();
  char byte = 0;
  boost::system::error_code ec;
  const auto got = asio::read(silent, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(got, 0U);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_LT(std::chrono::steady_clock::now() - connected, std::chrono::seconds(30));
}

// The name matched is the name looked up: one holding a byte no host name
// holds is refused before either, in both protocols. "localhost\0.pkg.example"
// ends like the allowed host, and the resolver reads it up to the NUL only.
TEST_F(SandboxProxyTest, ANameNoHostHasIsRefusedBeforeItIsLookedUp) {
  using namespace std::string_literals;
  const std::string other = proxy.register_session("s2", {.allowed_hosts = {"pkg.example"}, .loopback_ports = {}});
  const std::string name = "localhost\0.pkg.example"s;
  const std::string target = name + ":" + std::to_string(server.port());
  const std::string credentials = "Proxy-Authorization: Basic " + text::encode_base64(other + ":x") + "\r\n\r\n";
  const auto socks = raw_exchange(port, socks_connect(other, name, server.port()), 14);
  ASSERT_EQ(socks.size(), 14u);
  EXPECT_EQ(socks[5], 2);
  EXPECT_EQ(raw_exchange(port, "CONNECT " + target + " HTTP/1.1\r\n" + credentials, 12), "HTTP/1.1 400");
  EXPECT_EQ(raw_exchange(port, "GET http://" + target + "/ HTTP/1.1\r\n" + credentials, 12), "HTTP/1.1 400");
  // Nothing was looked up, so no address was refused.
  for (const auto& attempt : proxy.blocked()) ADD_FAILURE() << "looked up, found " << attempt.address;
}

// A server that echoes what each connection sends until it ends: an allowed
// host a tunnel stays open to.
class EchoServer {
 public:
  EchoServer() : listener_(quaverlin::testing::listen_loopback(port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        connections_.push_back(fd);
        echoes_.emplace_back([fd] {
          char chunk[4096];
          for (;;) {
            const auto n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0 || ::send(fd, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
          }
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    for (auto& echo : echoes_) echo.join();
    for (const int fd : connections_) ::close(fd);
    ::close(listener_);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int listener_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> echoes_;
  std::thread thread_;
};

using quaverlin::testing::IdleConnection;

// A tunnel through the proxy to `host`:`to`, opened over SOCKS5 or CONNECT.
std::unique_ptr<IdleConnection> open_tunnel(std::uint16_t proxy_port, const std::string& token, std::uint16_t to,
                                            bool socks, const std::string& host = "localhost") {
  auto tunnel = std::make_unique<IdleConnection>("127.0.0.1", proxy_port);
  EXPECT_TRUE(tunnel->connected);
  if (socks) {
    EXPECT_TRUE(tunnel->send_text(socks_connect(token, host, to)));
    std::string reply(14, '\0');
    EXPECT_EQ(::recv(tunnel->fd, reply.data(), reply.size(), MSG_WAITALL), 14);
    EXPECT_EQ(reply[5], 0) << "SOCKS5 reply";
  } else {
    EXPECT_TRUE(tunnel->send_text("CONNECT " + host + ":" + std::to_string(to) +
                                  " HTTP/1.1\r\nProxy-Authorization: Basic " + text::encode_base64(token + ":x") +
                                  "\r\n\r\n"));
    EXPECT_EQ(tunnel->read_until("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  }
  return tunnel;
}

bool echoes(const IdleConnection& tunnel) { return tunnel.send_text("ping") && tunnel.read_until("ping") == "ping"; }

// Every open tunnel holds descriptors and threads of the program for as long
// as its ends keep it: past a token's cap its own oldest tunnel makes room,
// past the total the oldest of the token holding the most does, and a
// session's tunnels end with it or with its token.
TEST(SandboxProxyCaps, TunnelsPastTheCapsCloseTheOldestAndEndWithTheirSession) {
  IoThread io;
  EchoServer echo;
  SandboxProxy proxy({}, {.per_token = 2, .total = 3});
  const auto port = proxy.ensure(io.io()).value();
  const SessionPolicy policy{.allowed_hosts = {}, .loopback_ports = {echo.port()}};
  const std::string a = proxy.register_session("a", policy);
  const std::string b = proxy.register_session("b", policy);
  std::vector<std::unique_ptr<IdleConnection>> a_tunnels;
  for (std::size_t i = 0; i < 4; ++i) {
    a_tunnels.push_back(open_tunnel(port, a, echo.port(), i % 2 == 0));
    ASSERT_TRUE(echoes(*a_tunnels.back())) << i;
    if (i >= 2) {
      EXPECT_TRUE(a_tunnels[i - 2]->closed_by_server()) << i;
    }
  }
  const auto b_first = open_tunnel(port, b, echo.port(), true);
  ASSERT_TRUE(echoes(*b_first));
  const auto b_second = open_tunnel(port, b, echo.port(), false);
  ASSERT_TRUE(echoes(*b_second));
  EXPECT_TRUE(a_tunnels[2]->closed_by_server());
  EXPECT_TRUE(echoes(*a_tunnels[3]));
  EXPECT_TRUE(echoes(*b_first));

  proxy.unregister_session("b");
  EXPECT_TRUE(b_first->closed_by_server());
  EXPECT_TRUE(b_second->closed_by_server());
  EXPECT_TRUE(echoes(*a_tunnels[3]));

  // Registered again (its sandbox started anew), the session's old token's
  // tunnels end too; the new token's are served.
  const std::string a_again = proxy.register_session("a", policy);
  EXPECT_TRUE(a_tunnels[3]->closed_by_server());
  const auto a_new = open_tunnel(port, a_again, echo.port(), true);
  EXPECT_TRUE(echoes(*a_new));
}

// On a network whose only way out is the outbound proxy the program's
// environment names (read as curl reads it), an allowed name is handed to
// that proxy as a name, with the credentials of the proxy's URL: this machine
// cannot resolve it. What the session may not reach is refused before the
// proxy is asked, an address as a resolved one would be, and the loopback
// names never go there.
TEST(SandboxProxyUpstream, AllowedNamesGoThroughTheEnvironmentsProxyByName) {
  quaverlin::testing::ScopedEnv env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                           "NO_PROXY"}) {
    env.set(name, std::nullopt);
  }
  EchoServer echo;
  LineServer own;
  // "api.example.test" resolves nowhere but inside the proxy.
  quaverlin::testing::ConnectProxy upstream({{"api.example.test:443", echo.port()}});
  env.set("https_proxy", "http://corp%40user:s%3Acret@127.0.0.1:" + std::to_string(upstream.port()));
  IoThread io;
  SandboxProxy proxy;
  const auto port = proxy.ensure(io.io()).value();
  const std::string token = proxy.register_session(
      "s1", {.allowed_hosts = {"example.test", "169.254.169.254"}, .loopback_ports = {own.port()}});

  for (const bool socks : {false, true}) {
    const auto tunnel = open_tunnel(port, token, 443, socks, "api.example.test");
    EXPECT_TRUE(echoes(*tunnel)) << (socks ? "SOCKS5" : "CONNECT");
  }
  const std::string expected_head = "CONNECT api.example.test:443 HTTP/1.1\r\nHost: api.example.test:443\r\n"
                                    "Proxy-Authorization: Basic " +
                                    text::encode_base64("corp@user:s:cret") + "\r\n\r\n";
  EXPECT_EQ(upstream.heads(), (std::vector<std::string>{expected_head, expected_head}));

  const std::string credentials = " HTTP/1.1\r\nProxy-Authorization: Basic " + text::encode_base64(token + ":x") +
                                  "\r\n\r\n";
  for (const char* refused : {"other.test:443", "169.254.169.254:443"}) {
    EXPECT_EQ(raw_exchange(port, std::string("CONNECT ") + refused + credentials, 12), "HTTP/1.1 403") << refused;
  }
  const auto blocked = proxy.blocked();
  ASSERT_EQ(blocked.size(), 2u);
  EXPECT_EQ(blocked[0].reason, BlockReason::not_on_allow_list);
  EXPECT_EQ(blocked[1].reason, BlockReason::refused_address);
  EXPECT_EQ(blocked[1].address_kind, "a cloud metadata address");
  const auto local = raw_exchange(port, "CONNECT localhost:" + std::to_string(own.port()) + credentials, 4096);
  EXPECT_TRUE(local.ends_with("hello\n")) << local;
  EXPECT_EQ(upstream.heads().size(), 2u);
}

// A company proxy takes CONNECT to TLS's port only (as Squid does by
// default): a plain request goes to it as a forward request, the target in
// absolute form with the credentials of the proxy's URL and without the
// session's, each destination on a connection of its own. What the session
// may not reach is refused before the proxy hears of it, as without one, and
// a tunnel still goes through CONNECT.
TEST(SandboxProxyUpstream, PlainRequestsGoToTheEnvironmentsProxyInAbsoluteForm) {
  quaverlin::testing::ScopedEnv env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                           "NO_PROXY"}) {
    env.set(name, std::nullopt);
  }
  EchoServer echo;
  quaverlin::testing::ConnectProxy tunnels({{"api.example.test:443", echo.port()}});
  quaverlin::testing::HttpTestServer forwarding(
      [](const quaverlin::testing::RecordedRequest& request) {
        if (request.method == "CONNECT") return quaverlin::testing::CannedReply{403, ""};
        return quaverlin::testing::CannedReply{200, "via " + request.target + "\n"};
      },
      {.tls = false});
  env.set("http_proxy", "http://corp%40user:s%3Acret@127.0.0.1:" + std::to_string(forwarding.port()));
  env.set("https_proxy", tunnels.url());
  IoThread io;
  SandboxProxy proxy;
  const auto port = proxy.ensure(io.io()).value();
  const std::string token =
      proxy.register_session("s1", {.allowed_hosts = {"example.test", "169.254.169.254"}, .loopback_ports = {}});
  const std::string proxy_url = "http://" + token + "@127.0.0.1:" + std::to_string(port);

  const std::vector<std::string> targets{"http://api.example.test:80/a?x=1", "http://api.example.test:80/b",
                                         "http://files.example.test:8080/c"};
  const auto out = curl({"-x", proxy_url, "-w", "%{http_code}\n", "http://api.example.test/a?x=1",
                         "http://api.example.test/b", "http://files.example.test:8080/c"});
  EXPECT_EQ(out.stdout_text, "via " + targets[0] + "\n200\nvia " + targets[1] + "\n200\nvia " + targets[2] + "\n200\n")
      << out.stderr_text;
  const auto requests = forwarding.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    EXPECT_EQ(request.method + " " + request.target, "GET " + targets[i]);
    ASSERT_TRUE(request.headers.contains("proxy-authorization")) << request.raw;
    EXPECT_EQ(request.headers.at("proxy-authorization"), "Basic " + text::encode_base64("corp@user:s:cret"));
    EXPECT_EQ(request.raw.find("Proxy-Authorization"), request.raw.rfind("Proxy-Authorization")) << request.raw;
  }
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_NE(requests[1].connection, requests[2].connection);

  forwarding.reset_counts();
  struct Refused {
    std::string url;
    BlockReason reason;
  };
  const Refused refused[] = {
      {"http://other.test/", BlockReason::not_on_allow_list},
      {"http://169.254.169.254/", BlockReason::refused_address},
      {"http://localhost:" + std::to_string(free_port()) + "/", BlockReason::loopback_port},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(curl({"-x", proxy_url, "-o", "/dev/null", "-w", "%{http_code}", r.url}).stdout_text, "403") << r.url;
  }
  EXPECT_TRUE(forwarding.requests().empty());
  const auto blocked = proxy.blocked();
  ASSERT_EQ(blocked.size(), std::size(refused));
  for (std::size_t i = 0; i < blocked.size(); ++i) EXPECT_EQ(blocked[i].reason, refused[i].reason) << refused[i].url;

  const auto tunnel = open_tunnel(port, token, 443, false, "api.example.test");
  EXPECT_TRUE(echoes(*tunnel));
  EXPECT_EQ(tunnels.heads().size(), 1u);
  EXPECT_TRUE(forwarding.requests().empty());
}

// A sandbox's carrier as its relay holds it: the connection to the proxy's
// Unix socket, over which it names its token and hands its clients' ends.
class TestCarrier {
 public:
  explicit TestCarrier(const std::filesystem::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    // A guard against a proxy that never answers, not a wait.
    const timeval patience{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  ~TestCarrier() { ::close(fd_); }
  TestCarrier(const TestCarrier&) = delete;
  TestCarrier& operator=(const TestCarrier&) = delete;

  void send_text(const std::string& text) const {
    EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // The next line the proxy writes, '\n' included; what came before an error otherwise.
  std::string read_line() const {
    std::string line;
    char c = 0;
    while (!line.ends_with('\n') && ::recv(fd_, &c, 1, 0) == 1) line.push_back(c);
    return line;
  }
  // Hands the proxy one end of a new connection, as the relay does for a
  // client; the other end.
  int hand_connection() const {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_TRUE(send_carrier_descriptor(fd_, pair[1]));
    ::close(pair[1]);
    const timeval patience{30, 0};
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return pair[0];
  }

 private:
  int fd_;
};

class SandboxCarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(proxy.ensure(io.io()).has_value());
    token = proxy.register_session("s1", {.allowed_hosts = {}, .loopback_ports = {server.port()}});
  }

  quaverlin::testing::TempDir temp;
  IoThread io;
  LineServer server;
  SandboxProxy proxy{temp.path() / "proxy.sock"};
  std::string token;
};

// A relay that names its token is told its session's loopback ports, and
// again each time one of its session's opens; a token nobody holds is told
// none.
TEST_F(SandboxCarrierTest, ARelayIsToldItsSessionsLoopbackPortsAsTheyOpen) {
  TestCarrier carrier(proxy.unix_socket());
  carrier.send_text(carrier_watch_line(token));
  EXPECT_EQ(carrier.read_line(), loopback_ports_line({server.port()}));
  proxy.register_session("s2", {});
  EXPECT_TRUE(proxy.add_loopback_port("s2", 20001));
  EXPECT_TRUE(proxy.add_loopback_port("s1", 20002));
  // Nothing was said for the other session's port before.
  EXPECT_EQ(carrier.read_line(), loopback_ports_line({server.port(), 20002}));
  TestCarrier stranger(proxy.unix_socket());
  stranger.send_text(carrier_watch_line("not-a-token"));
  EXPECT_EQ(stranger.read_line(), loopback_ports_line({}));
}

// What the relay opens for a client of a loopback port inside goes through
// the proxy's checks: its own port answers, another is refused with the
// notice on the carrier, and so is a token nobody holds.
TEST_F(SandboxCarrierTest, AConnectionTheRelayOpensForALoopbackPortIsJudgedAsAnyOther) {
  const std::uint16_t other = free_port();
  struct Case {
    const char* name;
    std::string token;
    std::uint16_t port;
    bool admitted;
  };
  for (const auto& c : {Case{"its own port", token, server.port(), true}, Case{"another port", token, other, false},
                        Case{"an unknown token", "not-a-token", server.port(), false}}) {
    SCOPED_TRACE(c.name);
    TestCarrier carrier(proxy.unix_socket());
    const int connection = carrier.hand_connection();
    const std::string opening = loopback_socks5_opening(c.token, c.port);
    ASSERT_EQ(::send(connection, opening.data(), opening.size(), MSG_NOSIGNAL), static_cast<ssize_t>(opening.size()));
    std::string answer(kLoopbackSocks5AnswerSize, '\0');
    const ssize_t got = ::recv(connection, answer.data(), answer.size(), MSG_WAITALL);
    answer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    EXPECT_EQ(loopback_socks5_answer_admits(answer), c.admitted);
    if (c.admitted) {
      std::string reply;
      char chunk[256];
      for (ssize_t n; (n = ::recv(connection, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<std::size_t>(n));
      EXPECT_TRUE(reply.ends_with("hello\n")) << reply;
    } else if (c.token == token) {
      EXPECT_NE(carrier.read_line().find("Blocked SOCKS5 to localhost:" + std::to_string(other)), std::string::npos);
    }
    ::close(connection);
  }
}

// A server that keeps what each connection sent it, once the connection has
// ended, in the order they ended.
class RecordingServer {
 public:
  RecordingServer() : listener_(quaverlin::testing::listen_loopback(port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        connections_.push_back(fd);
        readers_.emplace_back([this, fd] {
          std::string bytes;
          char chunk[4096];
          for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
            bytes.append(chunk, static_cast<std::size_t>(n));
          }
          std::lock_guard lock(mutex_);
          received_.push_back(std::move(bytes));
          ended_.notify_all();
        });
      }
    });
  }
  ~RecordingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    for (auto& reader : readers_) reader.join();
    for (const int fd : connections_) ::close(fd);
    ::close(listener_);
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // What the `count`th connection to end had sent. The wait's limit guards
  // against a proxy that never ends it; it is not how long it takes.
  std::string sent_by(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (!ended_.wait_for(lock, std::chrono::seconds(30), [&] { return received_.size() >= count; })) {
      return "(still open)";
    }
    return received_[count - 1];
  }

 private:
  std::uint16_t port_ = 0;
  int listener_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<int> connections_;
  std::vector<std::thread> readers_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// Everything the other end sends until it ends the connection.
std::string read_to_end(int fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

const std::string access_denied_alert("\x15\x03\x03\x00\x02\x02\x31", 7);

// allowed.test (and an allowed address, 192.0.2.10) lead to local servers
// through the environment's outbound proxy, the only way a name reaches
// this machine's loopback through the sandbox's proxy: its port 8443 to a
// server that records what it is sent, 443 to a TLS server, 2525 to a
// server that speaks first.
class TlsTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"}) {
      env.set(name, std::nullopt);
    }
    env.set("https_proxy", upstream.url());
    port = proxy.ensure(io.io()).value();
    token = proxy.register_session(
        "s1", {.allowed_hosts = {"allowed.test", "192.0.2.10"}, .loopback_ports = {echo.port()}});
  }

  quaverlin::testing::ScopedEnv env;
  RecordingServer recorder;
  EchoServer echo;
  LineServer speaks_first;
  quaverlin::testing::HttpTestServer tls{
      [](const quaverlin::testing::RecordedRequest&) { return quaverlin::testing::CannedReply{200, "over tls\n"}; }};
  quaverlin::testing::ConnectProxy upstream{{{"allowed.test:8443", recorder.port()},
                                            {"192.0.2.10:8443", recorder.port()},
                                            {"allowed.test:443", static_cast<std::uint16_t>(tls.port())},
                                            {"allowed.test:2525", speaks_first.port()}}};
  IoThread io;
  SandboxProxy proxy;
  std::uint16_t port = 0;
  std::string token;
};

// A tunnel's first bytes are judged by the server name its ClientHello asks
// for, however they come: the tunnel's own host, or one the allow-list
// admits, goes through with every byte; another site behind the same front
// end, no name for a tunnel to a name, or a hello that cannot be read is
// refused with an alert, nothing reaching the server, and a refused name is
// recorded as blocked. What begins no TLS record is relayed as it is.
TEST_F(TlsTunnelTest, AHelloIsJudgedByTheServerNameItAsksFor) {
  using hello::openssl_client_hello;
  const std::string to_other = openssl_client_hello("other.test");
  const std::string to_allowed = openssl_client_hello("allowed.test");
  // A hello that has not ended when the proxy has read all it reads.
  const std::string endless = hello::records(hello::be(1, 1) + hello::be(16000, 3) + std::string(16000, 'x'), 1)
                                   .substr(0, kClientHelloReadLimit);
  struct Case {
    const char* what;
    std::string host;
    std::vector<std::string> writes;
    bool admitted;
    std::optional<std::string> blocked;  // the name recorded
  };
  const Case cases[] = {
      {"the tunnel's own host", "allowed.test", {to_allowed}, true, std::nullopt},
      {"its host in capitals with a trailing dot", "allowed.test", {openssl_client_hello("Allowed.TEST.")}, true,
       std::nullopt},
      {"a host the allow-list admits", "allowed.test", {openssl_client_hello("cdn.allowed.test")}, true, std::nullopt},
      {"another site", "allowed.test", {to_other}, false, "other.test"},
      {"a name that only ends like an allowed one", "allowed.test", {openssl_client_hello("evilallowed.test")}, false,
       "evilallowed.test"},
      {"no name", "allowed.test", {openssl_client_hello(std::nullopt)}, false, std::nullopt},
      {"another site, in two writes", "allowed.test", {to_other.substr(0, 3), to_other.substr(3)}, false,
       "other.test"},
      {"its own host, in two writes", "allowed.test", {to_allowed.substr(0, 60), to_allowed.substr(60)}, true,
       std::nullopt},
      {"another site, over many records", "allowed.test", {hello::records(to_other.substr(5), 100)}, false,
       "other.test"},
      {"a name no host has", "allowed.test", {hello::built("allowed.test\x1b[2J")}, false, std::nullopt},
      {"a malformed hello", "allowed.test", {hello::record(hello::handshake(hello::body(hello::extension(0, ""))))},
       false, std::nullopt},
      {"a hello longer than is read", "allowed.test", {endless}, false, std::nullopt},
      {"a hello and early data", "allowed.test", {to_allowed + hello::record("early", 23)}, true, std::nullopt},
      {"no TLS", "allowed.test", {"SSH-2.0-client\r\n"}, true, std::nullopt},
      {"an address, no name", "192.0.2.10", {openssl_client_hello(std::nullopt)}, true, std::nullopt},
      {"an address, another site's name", "192.0.2.10", {to_other}, false, "other.test"},
  };
  std::size_t connections = 0;
  std::vector<std::string> expected_blocked;
  for (const bool socks : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(socks ? "SOCKS5: " : "CONNECT: ") + c.what);
      const auto tunnel = open_tunnel(port, token, 8443, socks, c.host);
      std::string sent;
      for (const auto& bytes : c.writes) {
        sent += bytes;
        EXPECT_TRUE(tunnel->send_text(bytes));
      }
      ::shutdown(tunnel->fd, SHUT_WR);
      EXPECT_EQ(read_to_end(tunnel->fd), c.admitted ? "" : access_denied_alert);
      EXPECT_EQ(recorder.sent_by(++connections), c.admitted ? sent : "");
      if (c.blocked) expected_blocked.push_back(*c.blocked);
    }
  }
  std::vector<std::string> blocked_names;
  for (const auto& attempt : proxy.blocked()) {
    EXPECT_EQ(attempt.session_id, "s1");
    EXPECT_EQ(attempt.protocol, "TLS");
    EXPECT_EQ(attempt.port, 8443);
    EXPECT_EQ(attempt.reason, BlockReason::not_on_allow_list);
    blocked_names.push_back(attempt.host);
  }
  ASSERT_EQ(blocked_names, expected_blocked);
  EXPECT_EQ(blocked_notice(proxy.blocked().front()),
            "[sandbox] Blocked TLS to other.test:8443: the host is not on the sandbox's allow-list. To allow it, add "
            "\"other.test\" to the setting sandbox.allowed_domains.");
}

// A real client's handshake through a tunnel to allowed.test completes when
// it asks for allowed.test, and fails, with no request reaching the
// server, when it asks for another site.
TEST_F(TlsTunnelTest, ARealHandshakeCompletesOnlyForAnAllowedName) {
  struct Client {
    explicit Client(int fd, const std::string& name) : context(SSL_CTX_new(TLS_client_method())) {
      ssl = SSL_new(context);
      SSL_set_tlsext_host_name(ssl, name.c_str());
      SSL_set_fd(ssl, fd);
      shaken = SSL_connect(ssl) == 1;
    }
    ~Client() {
      SSL_free(ssl);
      SSL_CTX_free(context);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    std::string get() const {
      const std::string request = "GET /checked HTTP/1.1\r\nHost: allowed.test\r\nConnection: close\r\n\r\n";
      if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) return {};
      std::string answer;
      char chunk[4096];
      for (int n; (n = SSL_read(ssl, chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
      return answer;
    }
    SSL_CTX* context;
    SSL* ssl = nullptr;
    bool shaken = false;
  };
  for (const bool socks : {false, true}) {
    SCOPED_TRACE(socks ? "SOCKS5" : "CONNECT");
    {
      const auto tunnel = open_tunnel(port, token, 443, socks, "allowed.test");
      const Client client(tunnel->fd, "allowed.test");
      ASSERT_TRUE(client.shaken);
      EXPECT_TRUE(client.get().ends_with("over tls\n"));
    }
    const auto tunnel = open_tunnel(port, token, 443, socks, "allowed.test");
    const Client client(tunnel->fd, "other.test");
    EXPECT_FALSE(client.shaken);
  }
  const auto requests = tls.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_EQ(request.target, "/checked");
}

// A TLS client speaks first; a server that does is no TLS server waiting
// for a hello, and its tunnel is relayed as it comes. A tunnel to loopback
// reaches only the session's own ports and is relayed whatever its hello
// names (the sandbox's relay names each of its connections "localhost",
// a client that dialled 127.0.0.1 none).
TEST_F(TlsTunnelTest, TunnelsNoFrontEndServesByNameAreRelayedUnread) {
  for (const bool socks : {false, true}) {
    SCOPED_TRACE(socks ? "SOCKS5" : "CONNECT");
    // The server's bytes may come with the proxy's answer: the whole stream is read.
    const IdleConnection first("127.0.0.1", port);
    EXPECT_TRUE(first.send_text(socks ? socks_connect(token, "allowed.test", 2525)
                                      : "CONNECT allowed.test:2525 HTTP/1.1\r\nProxy-Authorization: Basic " +
                                            text::encode_base64(token + ":x") + "\r\n\r\n"));
    EXPECT_TRUE(read_to_end(first.fd).ends_with("hello\n"));
    for (const auto& named : {std::optional<std::string>("other.test"), std::optional<std::string>()}) {
      const auto loopback = open_tunnel(port, token, echo.port(), socks);
      const std::string client_hello = hello::openssl_client_hello(named);
      EXPECT_TRUE(loopback->send_text(client_hello));
      EXPECT_EQ(loopback->read_until(client_hello), client_hello);
    }
  }
  EXPECT_TRUE(proxy.blocked().empty());
}

// Until a sandbox's handshake has named its token, its connection's place
// is its carrier's: another sandbox whose connections stall in their
// handshake makes room from its own, however many it opens, and never cuts
// this one's handshake short.
TEST(SandboxCarrierCaps, AnotherSandboxsStalledHandshakesLeaveAHandshakeInPlace) {
  quaverlin::testing::TempDir temp;
  IoThread io;
  LineServer server;
  SandboxProxy proxy{temp.path() / "proxy.sock", {.per_token = 4, .total = 64}};
  ASSERT_TRUE(proxy.ensure(io.io()).has_value());
  const std::string token = proxy.register_session("b", {.allowed_hosts = {}, .loopback_ports = {server.port()}});
  const std::string opening = socks_connect(token, "localhost", server.port());
  const std::string greeting = opening.substr(0, 3);
  // A connection whose greeting the proxy has answered (its place taken,
  // and it heard from), and whose handshake goes no further for now.
  const auto stalled = [&](const TestCarrier& carrier) {
    const int fd = carrier.hand_connection();
    EXPECT_EQ(::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL), static_cast<ssize_t>(greeting.size()));
    std::string choice(2, '\0');
    EXPECT_EQ(::recv(fd, choice.data(), choice.size(), MSG_WAITALL), 2);
    EXPECT_EQ(choice, std::string("\5\2", 2));
    return fd;
  };
  TestCarrier a(proxy.unix_socket());
  TestCarrier b(proxy.unix_socket());
  std::vector<int> a_first;
  for (int i = 0; i < 4; ++i) a_first.push_back(stalled(a));
  const int b_connection = stalled(b);
  std::vector<int> a_later;
  for (int i = 0; i < 4; ++i) a_later.push_back(stalled(a));
  // Each of A's later ones made room from A's first: they are shut already.
  for (const int fd : a_first) {
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0);
  }
  const std::string rest = opening.substr(3);
  ASSERT_EQ(::send(b_connection, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  // The authentication's status, then the request's reply.
  std::string replies(12, '\0');
  ASSERT_EQ(::recv(b_connection, replies.data(), replies.size(), MSG_WAITALL), 12);
  EXPECT_EQ(replies.substr(0, 2), std::string("\1\0", 2));
  EXPECT_EQ(replies[3], 0) << "SOCKS5 reply";
  EXPECT_TRUE(read_to_end(b_connection).ends_with("hello\n"));
  for (const int fd : a_first) ::close(fd);
  for (const int fd : a_later) ::close(fd);
  ::close(b_connection);
}

// A server that answers each request head of a connection in turn, and
// keeps every head it was sent: one that asks for a websocket is answered
// with a switch of protocols and "hi", after which the server echoes what
// comes; any other with 200 and a body, which for a target ending in
// "/switch" reads like a switch. It stands for an origin, or for the
// environment's proxy passing an origin's answers on.
class SwitchingServer {
 public:
  static constexpr std::string_view switch_head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

  SwitchingServer() : listener_(quaverlin::testing::listen_loopback(port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        connections_.push_back(fd);
        servers_.emplace_back([this, fd] {
          serve(fd);
          // The end of what it was sent ends the connection.
          ::shutdown(fd, SHUT_RDWR);
        });
      }
    });
  }
  ~SwitchingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    for (auto& server : servers_) server.join();
    for (const int fd : connections_) ::close(fd);
    ::close(listener_);
  }
  SwitchingServer(const SwitchingServer&) = delete;
  SwitchingServer& operator=(const SwitchingServer&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    std::string bytes;
    char chunk[4096];
    for (;;) {
      const auto end = bytes.find("\r\n\r\n");
      if (end == std::string::npos) {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        bytes.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      const std::string head = bytes.substr(0, end + 4);
      bytes.erase(0, end + 4);
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      if (head.find("\r\nUpgrade: websocket\r\n") != std::string::npos) {
        std::string echo = std::string(switch_head) + "hi" + bytes;
        for (;;) {
          if (!send_all(fd, echo)) return;
          const auto n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) return;
          echo.assign(chunk, static_cast<std::size_t>(n));
        }
      }
      const std::string request_line = head.substr(0, head.find("\r\n"));
      const std::string body =
          request_line.find("/switch ") != std::string::npos ? "HTTP/1.1 101 Switching Protocols\r\n\r\n" : "ok";
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)) {
        return;
      }
    }
  }

  std::uint16_t port_ = 0;
  int listener_;
  mutable std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> servers_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// A session's loopback port, reached directly, and allowed names, reached
// through the environment's HTTP proxy (the company proxy), each served by
// a SwitchingServer.
class SandboxProxyUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env.set(name, std::nullopt);
    }
    env.set("http_proxy", "http://127.0.0.1:" + std::to_string(company_proxy.port()));
    port = proxy.ensure(io.io()).value();
    token = proxy.register_session("s1", {.allowed_hosts = {"example.test"}, .loopback_ports = {origin.port()}});
  }
  // A request head from the sandbox for `target` (in absolute form), with
  // the session's token and `headers`.
  [[nodiscard]] std::string request(const std::string& target, const std::string& headers) const {
    return "GET " + target + " HTTP/1.1\r\nProxy-Authorization: Basic " + text::encode_base64(token + ":x") +
           "\r\n" + headers + "\r\n";
  }

  quaverlin::testing::ScopedEnv env;
  SwitchingServer origin;
  SwitchingServer company_proxy;
  IoThread io;
  SandboxProxy proxy;
  std::uint16_t port = 0;
  std::string token;
};

// A request that asks to switch protocols, to a server that answers it as
// any other and keeps the connection: what follows on the connection is
// still HTTP, its head checked as every head is. Another host named in it
// never reaches the server, nor does a CONNECT reach the environment's
// proxy (which would open a tunnel to any host), also where an earlier
// answer on the connection carries the very bytes of a switch.
TEST_F(SandboxProxyUpgradeTest, WhatFollowsARequestToSwitchIsHttpUntilTheServerSwitches) {
  const std::string direct = "http://localhost:" + std::to_string(origin.port());
  const std::string via = "http://api.example.test";
  const std::string other_host = "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n";
  const std::string tunnel = "CONNECT evil.example:443 HTTP/1.1\r\nHost: evil.example:443\r\n\r\n";
  struct Case {
    const char* what;
    std::string destination;
    const SwitchingServer& server;
    std::string before;  // sent ahead on the same connection
    std::string after;
  };
  const Case cases[] = {
      {"to the origin", direct, origin, "", other_host},
      {"to the origin, after an answer that reads like a switch", direct, origin,
       request(direct + "/switch", ""), other_host},
      {"through the environment's proxy", via, company_proxy, "", tunnel},
      {"through the environment's proxy, after an answer that reads like a switch", via, company_proxy,
       request(via + "/switch", ""), tunnel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t heard = c.server.heads().size();
    const IdleConnection client("127.0.0.1", port);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send_text(c.before + request(c.destination + "/", "Upgrade: x\r\n") + c.after));
    ::shutdown(client.fd, SHUT_WR);
    const std::string answers = read_to_end(client.fd);
    EXPECT_NE(answers.find("HTTP/1.1 400 Bad Request"), std::string::npos) << answers;
    const auto heads = c.server.heads();
    bool asked = false;
    for (std::size_t i = heard; i < heads.size(); ++i) {
      asked = asked || heads[i].find("\r\nUpgrade: x\r\n") != std::string::npos;
      EXPECT_EQ(heads[i].find("evil.example"), std::string::npos) << heads[i];
    }
    EXPECT_TRUE(asked) << "the request to switch reached the server";
  }
}

// A websocket's switch of protocols, to the origin or passed on by the
// environment's proxy, relays both ways once the server has switched, what
// the client sent early included.
TEST_F(SandboxProxyUpgradeTest, AWebsocketUpgradeRelaysBothWays) {
  struct Case {
    const char* what;
    std::string target;
    const SwitchingServer& server;
    std::string request_line;  // as the server hears it
  };
  const Case cases[] = {
      {"to the origin", "http://localhost:" + std::to_string(origin.port()) + "/chat", origin, "GET /chat HTTP/1.1"},
      {"through the environment's proxy", "http://api.example.test/chat", company_proxy,
       "GET http://api.example.test:80/chat HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const IdleConnection client("127.0.0.1", port);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send_text(request(c.target, "Connection: Upgrade\r\nUpgrade: websocket\r\n") + "early"));
    EXPECT_EQ(client.read_until("hiearly"), std::string(SwitchingServer::switch_head) + "hiearly");
    EXPECT_TRUE(echoes(client));
    EXPECT_TRUE(echoes(client));
    const auto heads = c.server.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads.front().starts_with(c.request_line + "\r\n")) << heads.front();
  }
  EXPECT_TRUE(proxy.blocked().empty());
}

}  // namespace
}  // namespace quaverlin::sandbox
