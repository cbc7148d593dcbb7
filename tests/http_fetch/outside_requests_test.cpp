// The rules the one outside-HTTP transport applies to every caller: a
// request with credentials goes only over TLS to an authority without a
// user part, a caller may send only its own headers, and a thread's
// cancellation ends its requests before anything is sent, addresses a
// caller pins a request to hold for that request alone, and a body past the
// cap is refused or, where the caller asks, kept by its end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_fetch/http_fetch.hpp"
#include "http_fetch/url_parts.hpp"
#include "support/http_test_server.hpp"
#include "support/recording_http_server.hpp"

namespace quaverlin::http_fetch {
namespace {

sockaddr_in loopback_address(const char* address, int port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &in.sin_addr);
  return in;
}

// A plain HTTP server on 127.0.0.2 at a port of the test's choosing: each
// request is answered "elsewhere" and its connection closed.
class ElsewhereServer {
 public:
  explicit ElsewhereServer(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(port) {
    const sockaddr_in address = loopback_address("127.0.0.2", port);
    listening_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~ElsewhereServer() {
    if (thread_.joinable()) {
      // A connection of its own wakes the server out of its accept.
      stopping_ = true;
      const int wake = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = loopback_address("127.0.0.2", port_);
      (void)::connect(wake, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      thread_.join();
      ::close(wake);
    }
    ::close(fd_);
  }
  ElsewhereServer(const ElsewhereServer&) = delete;
  ElsewhereServer& operator=(const ElsewhereServer&) = delete;

  [[nodiscard]] bool listening() const { return listening_; }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char chunk[4096];
      while (!stopping_ && request.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<std::size_t>(n));
      }
      constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nelsewhere";
      if (!stopping_) (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int fd_;
  int port_;
  bool listening_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(OutsideRequests, CredentialsGoOnlyOverTlsToAPlainAuthority) {
  testing::RecordingHttpServer server([](const testing::RecordedRequest&) { return testing::CannedReply{200, "ok"}; });
  const std::string port = server.origin().substr(server.origin().rfind(':') + 1);
  FetchOptions options;
  options.credentials = true;
  options.headers = {{"Authorization", "Bearer secret"}};
  const std::vector<std::string> refused{"http://localhost:" + port + "/x", "http://tracker.example/x",
                                        "https://user@127.0.0.1:" + port + "/x", "ftp://127.0.0.1:" + port + "/x",
                                        "file:///etc/passwd", "127.0.0.1:" + port + "/x"};
  for (const auto& url : refused) {
    auto answer = http_get(url, options);
    ASSERT_FALSE(answer) << url;
    EXPECT_TRUE(answer.error().text().starts_with("URL scheme is not allowed")) << answer.error().text();
  }
  EXPECT_TRUE(server.requests().empty());
  auto loopback = http_get(server.url("/x"), options);
  ASSERT_TRUE(loopback) << loopback.error().display();
  EXPECT_EQ(loopback->body, "ok");
  // Without credentials the same plain address is the caller's to choose.
  ASSERT_TRUE(http_get("http://localhost:" + port + "/y"));
  EXPECT_EQ(server.requests().size(), 2U);
}

TEST(OutsideRequests, OnlyTheCallersHeadersGoOutWhenItAsks) {
  testing::RecordingHttpServer server([](const testing::RecordedRequest&) { return testing::CannedReply{200, "ok"}; });
  FetchOptions options;
  options.headers = {{"X-Probe", "1"}};
  ASSERT_TRUE(http_send("POST", server.url("/default"), std::string("{}"), options));
  options.only_given_headers = true;
  ASSERT_TRUE(http_send("POST", server.url("/own"), std::string("{}"), options));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_TRUE(requests[0].headers.contains("accept"));
  EXPECT_TRUE(requests[0].headers.contains("user-agent"));
  for (const char* name : {"accept", "user-agent", "expect"}) EXPECT_FALSE(requests[1].headers.contains(name)) << name;
  EXPECT_EQ(requests[1].headers.at("x-probe"), "1");
}

TEST(OutsideRequests, AThreadsCancellationEndsItsRequestsBeforeAnythingIsSent) {
  testing::RecordingHttpServer server([](const testing::RecordedRequest&) { return testing::CannedReply{200, "ok"}; });
  std::atomic<bool> cancelled{true};
  {
    const CancelRequestsScope scope(&cancelled);
    auto answer = http_get(server.url("/x"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "request cancelled");
  }
  EXPECT_TRUE(server.requests().empty());
  ASSERT_TRUE(http_get(server.url("/x"))) << "the scope ended with its block";
}

// A name pinned to other addresses for one request (here "127.0.0.1",
// pinned to 127.0.0.2) is resolved afresh by the next request, which also
// reuses no connection of the pinned one; nor does the pinned request reuse
// a connection another request opened to the name before.
TEST(OutsideRequests, AddressesPinnedForARequestHoldForItAlone) {
  for (const bool keep_alive : {false, true}) {
    SCOPED_TRACE(keep_alive ? "connections kept alive" : "each connection closed");
    // The name's own server on 127.0.0.1, and the pinned address at its port.
    std::unique_ptr<testing::HttpTestServer> named;
    std::unique_ptr<ElsewhereServer> elsewhere;
    for (int attempt = 0; attempt < 5 && !(elsewhere && elsewhere->listening()); ++attempt) {
      named = std::make_unique<testing::HttpTestServer>(
          [](const testing::RecordedRequest&) { return testing::CannedReply{200, "named"}; },
          testing::HttpServerOptions{.tls = false, .keep_alive = keep_alive});
      elsewhere = std::make_unique<ElsewhereServer>(named->port());
    }
    ASSERT_TRUE(elsewhere->listening()) << "127.0.0.2:" << named->port();
    const std::string url = named->url("/x");
    FetchOptions pinned;
    pinned.resolve = {named->host() + ":127.0.0.2"};
    const auto body = [&](const FetchOptions& options) {
      auto response = http_get(url, options);
      return response ? response->body : "error: " + response.error().text();
    };
    EXPECT_EQ(body({}), "named");
    EXPECT_EQ(body(pinned), "elsewhere");
    EXPECT_EQ(body({}), "named");
    EXPECT_EQ(body(pinned), "elsewhere");
    EXPECT_EQ(named->requests().size(), 2U);
  }
}

// A body of 300000 bytes with no period, sent in pieces of 7001 bytes: past
// the cap only its last bytes are kept, in their order, whether the cap is
// smaller than what arrives at once or larger and wrapped round many times;
// without asking for the end, a body past the cap is refused.
TEST(OutsideRequests, ABodyPastTheCapIsRefusedOrKeptByItsEnd) {
  std::string whole;
  for (std::size_t i = 0; i < 300000; ++i) whole.push_back(static_cast<char>('!' + (i * 7 + i / 251) % 90));
  testing::CannedReply reply{200, "", {}, "text/plain"};
  reply.body_pieces = [&whole, sent = std::size_t{0}]() mutable {
    const std::string piece = whole.substr(sent, 7001);
    sent += piece.size();
    return piece;
  };
  testing::HttpTestServer server([&](const testing::RecordedRequest&) { return reply; },
                                 testing::HttpServerOptions{.tls = false});
  for (const std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{7001},
                                std::size_t{65536}, std::size_t{299999}, std::size_t{300000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(cap);
    FetchOptions options;
    options.max_bytes = cap;
    options.keep_tail = true;
    auto kept = http_get(server.url("/log"), options);
    ASSERT_TRUE(kept) << kept.error().display();
    const std::size_t expected = std::min(cap, whole.size());
    EXPECT_EQ(kept->body.size(), expected);
    EXPECT_TRUE(kept->body == whole.substr(whole.size() - expected));
    EXPECT_EQ(kept->cut, cap < whole.size());
  }
  FetchOptions refusing;
  refusing.max_bytes = 65536;
  auto refused = http_get(server.url("/log"), refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "response larger than 65536 bytes");
  refusing.max_bytes = 300000;
  auto whole_body = http_get(server.url("/log"), refusing);
  ASSERT_TRUE(whole_body) << whole_body.error().display();
  EXPECT_TRUE(whole_body->body == whole);
  EXPECT_FALSE(whole_body->cut);
}

TEST(OutsideRequests, HostsPathSegmentsAndOrigins) {
  EXPECT_TRUE(same_host("GitHub.com", "github.com"));
  EXPECT_FALSE(same_host("github.com.", "github.com"));
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  EXPECT_EQ(path_segment("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
  EXPECT_EQ(url_origin("https://Git.Corp.zorv:443/api/v3?x"), std::optional<std::string>("https://git.corp.zorv"));
  EXPECT_EQ(url_origin("https://github.com@evil.example/"), std::nullopt);
}

}  // namespace
}  // namespace quaverlin::http_fetch
