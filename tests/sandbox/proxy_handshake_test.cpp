#include "sandbox/proxy_handshake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quaverlin::sandbox {
namespace {

using namespace std::string_literals;

TEST(ProxyRequestHead, ReadsConnectAndPlainRequests) {
  auto connect = read_proxy_request_head(
      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
      "Proxy-Authorization: basic  dG9rZW4tMTpwYXNz \r\nProxy-Connection: keep-alive\r\n\r\n");
  ASSERT_TRUE(connect);
  EXPECT_TRUE(connect->tunnel);
  EXPECT_EQ(connect->authority, "example.com:443");
  EXPECT_EQ(connect->host, "example.com");
  EXPECT_EQ(connect->port, 443);
  EXPECT_EQ(connect->token, "token-1");
  EXPECT_EQ(connect->header_lines, "");

  auto plain = read_proxy_request_head(
      "GET http://example.com/a?b=1 HTTP/1.1\r\nHost: example.com\r\nProxy-Authorization: Basic dG9rZW4tMg==\r\n"
      "Accept: */*\r\n\r\n");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->tunnel);
  EXPECT_EQ(plain->authority, "example.com");
  EXPECT_EQ(plain->host, "example.com");
  EXPECT_EQ(plain->port, 80);
  EXPECT_EQ(plain->token, "token-2");
  EXPECT_EQ(plain->origin_target, "/a?b=1");
  EXPECT_EQ(plain->header_lines, "Host: example.com\r\nAccept: */*\r\n");
}

// A plain request names to the server the host that was checked and
// dialled, whatever Host the client sent: a site sharing an allowed host's
// front end cannot be reached through it.
TEST(ProxyRequestHead, APlainRequestNamesItsDestinationAsItsHost) {
  struct Case {
    std::string head;
    std::string header_lines;
  };
  const Case cases[] = {
      {"POST http://registry.npmjs.org/x HTTP/1.1\r\nHost: attacker.example\r\nContent-Length: 0\r\n\r\n",
       "Host: registry.npmjs.org\r\nContent-Length: 0\r\n"},
      {"GET http://localhost:8080/ HTTP/1.1\r\nAccept: */*\r\nhost : a\r\nHOST:b\r\n\r\n",
       "Host: localhost:8080\r\nAccept: */*\r\n"},
      {"GET http://a.test:80 HTTP/1.1\r\n\r\n", "Host: a.test\r\n"},
      {"GET https://a.test/ HTTP/1.1\r\nHost: b.test\r\n\r\n", "Host: a.test\r\n"},
      {"GET http://[::1]:81/p HTTP/1.1\r\nHost: b.test\r\n\r\n", "Host: [::1]:81\r\n"},
  };
  for (const auto& c : cases) {
    auto head = read_proxy_request_head(c.head);
    ASSERT_TRUE(head) << c.head;
    EXPECT_EQ(head->header_lines, c.header_lines) << c.head;
  }
}

// A plain request keeps the parts its head is built again from, for its
// destination (origin form) or for another proxy (absolute form): the target
// in origin form, the version as sent, and the header lines that follow the
// request line, whatever text they hold.
TEST(ProxyRequestHead, APlainRequestKeepsThePartsItsHeadIsBuiltFrom) {
  struct Case {
    std::string head;
    std::string origin_target;
    std::string version;
    std::string header_lines;
  };
  const Case cases[] = {
      {"GET http://a.test/p?q=http://b.test/ HTTP/1.0\r\nAccept: */*\r\n\r\n", "/p?q=http://b.test/", "HTTP/1.0",
       "Host: a.test\r\nAccept: */*\r\n"},
      {"POST  http://[::1]:81  HTTP/1.1\r\nX-Line: GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "/", "HTTP/1.1",
       "Host: [::1]:81\r\nX-Line: GET / HTTP/1.1\r\nContent-Length: 0\r\n"},
      {"GET https://a.test:8443/x HTTP/1.1\nReferer: http://c.test/\n\r\n\r\n", "/x", "HTTP/1.1",
       "Host: a.test:8443\r\nReferer: http://c.test/\n"},
  };
  for (const auto& c : cases) {
    auto head = read_proxy_request_head(c.head);
    ASSERT_TRUE(head) << c.head;
    EXPECT_EQ(head->origin_target, c.origin_target) << c.head;
    EXPECT_EQ(head->version, c.version) << c.head;
    EXPECT_EQ(head->header_lines, c.header_lines) << c.head;
  }
  auto connect = read_proxy_request_head("CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->version, "HTTP/1.1");
  EXPECT_EQ(connect->origin_target, "");
  EXPECT_EQ(connect->header_lines, "");
}

// The port defaults to the scheme's where the authority names none.
TEST(ProxyRequestHead, ReadsTheDestinationsHostAndPort) {
  struct Case {
    std::string head;
    std::string host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"CONNECT [::1]:8080 HTTP/1.1\r\n\r\n", "::1", 8080},
      {"CONNECT [::1] HTTP/1.1\r\n\r\n", "::1", 443},
      {"CONNECT example.com: HTTP/1.1\r\n\r\n", "example.com", 443},
      {"GET http://example.com/ HTTP/1.1\r\n\r\n", "example.com", 80},
      {"GET https://example.com:8443/ HTTP/1.1\r\n\r\n", "example.com", 8443},
  };
  for (const auto& c : cases) {
    auto head = read_proxy_request_head(c.head);
    ASSERT_TRUE(head) << c.head;
    EXPECT_EQ(head->host, c.host) << c.head;
    EXPECT_EQ(head->port, c.port) << c.head;
  }
}

TEST(ProxyRequestHead, RefusesWhatIsNoRequestAndReadsNoTokenFromBadCredentials) {
  struct Case {
    std::string head;
    bool bad_request;
  };
  // Framings the proxy and the server could read differently are refused too.
  const Case refused[] = {
      {"GET /\r\n\r\n", true},
      {"\r\n\r\n", true},
      {"CONNECT a:1 HTTP/1.1\xff\r\n\r\n", false},
      // A destination no host has, in either form.
      {"CONNECT a\0.b:1 HTTP/1.1\r\n\r\n"s, true},
      {"GET http://a\0.b/ HTTP/1.1\r\n\r\n"s, true},
      // An authority that names no port to dial, or no host, or a user.
      {"CONNECT example.com:99999 HTTP/1.1\r\n\r\n", true},
      {"CONNECT example.com:+81 HTTP/1.1\r\n\r\n", true},
      {"CONNECT example.com:0 HTTP/1.1\r\n\r\n", true},
      {"GET http://example.com:http/ HTTP/1.1\r\n\r\n", true},
      {"CONNECT ::1:443 HTTP/1.1\r\n\r\n", true},
      {"CONNECT [::1 HTTP/1.1\r\n\r\n", true},
      {"CONNECT [::1]x HTTP/1.1\r\n\r\n", true},
      {"CONNECT :443 HTTP/1.1\r\n\r\n", true},
      {"GET http://user:pw@a.test/ HTTP/1.1\r\n\r\n", true},
      {"POST http://a/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", true},
      {"POST http://a/ HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", true},
      {"POST http://a/ HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", true},
      // A header the server could read where the proxy sees none.
      {"GET http://a/ HTTP/1.1\r\nX-A: 1\r\n Host: b\r\n\r\n", true},
      {"GET http://a/ HTTP/1.1\r\nX-A: 1\r\n\tHost: b\r\n\r\n", true},
      {"GET http://a/ HTTP/1.1\r\nX-A: 1\rHost: b\r\n\r\n", true},
  };
  for (const auto& c : refused) {
    auto head = read_proxy_request_head(c.head);
    ASSERT_FALSE(head) << c.head;
    EXPECT_EQ(head.error().bad_request, c.bad_request) << c.head;
  }
  for (const char* credentials : {"Basic !!!", "Basic", "Bearer dG9rZW4=", "Basic /w==", ""}) {
    auto head = read_proxy_request_head("CONNECT a:1 HTTP/1.1\r\nProxy-Authorization: "s + credentials + "\r\n\r\n");
    ASSERT_TRUE(head) << credentials;
    EXPECT_EQ(head->token, "") << credentials;
  }
}

// Where a kept-alive connection's next request begins: the body ends where
// its framing says, however the bytes arrive.
TEST(RequestBodyFraming, FindsTheEndOfEachBody) {
  struct Case {
    std::string head;
    std::string bytes;  // the body, then the next request's first bytes
    std::size_t body;
  };
  const Case cases[] = {
      {"POST http://a/ HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "abcGET", 3},
      {"GET http://a/ HTTP/1.1\r\n\r\n", "GET", 0},
      {"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "3;x=1\r\nabc\r\n0\r\n\r\nGET", 17},
      {"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\na\r\n0\r\nTrailer: x\r\n\r\nGET", 23},
  };
  for (const auto& c : cases) {
    auto head = read_proxy_request_head(c.head);
    ASSERT_TRUE(head) << c.head;
    for (const std::size_t step : {c.bytes.size(), std::size_t{1}}) {
      RequestBodyFraming framing(*head);
      std::size_t taken = 0;
      for (std::size_t at = 0; at < c.bytes.size() && !framing.done(); at += step) {
        taken += framing.take(std::string_view(c.bytes).substr(at, step));
      }
      EXPECT_TRUE(framing.done()) << c.bytes;
      EXPECT_EQ(taken, c.body) << c.bytes << " in steps of " << step;
    }
  }
  RequestBodyFraming bad(*read_proxy_request_head("POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  bad.take("zz\r\n");
  EXPECT_TRUE(bad.failed());
}

// Only a 101 answer to a request that asked to switch protocols switches
// them: interim answers before it are passed over, any other answer leaves
// the connection HTTP, and an opening is judged only once it has come whole.
TEST(SwitchAnswer, OnlyA101Switches) {
  const std::string long_interim = "HTTP/1.1 100 Continue\r\n" + std::string(kProxyHeadLimit, 'x');
  struct Case {
    std::string answer;
    SwitchAnswer read;
  };
  const Case cases[] = {
      {"", SwitchAnswer::undecided},
      {"HTTP/1.1 101 Switching Protocols", SwitchAnswer::undecided},
      {"HTTP/1.1 101 Switching Protocols\r\n", SwitchAnswer::switched},
      {"HTTP/1.0 101\n", SwitchAnswer::switched},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n", SwitchAnswer::switched},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 101 x\r\n", SwitchAnswer::switched},
      {"HTTP/1.1 100 Continue\r\n", SwitchAnswer::undecided},
      {"HTTP/1.1 100 Continue\r\n\r\n", SwitchAnswer::undecided},
      {"HTTP/1.1 200 OK\r\nUpgrade: x\r\n\r\n", SwitchAnswer::refused},
      {"HTTP/1.1 426 Upgrade Required\r\n", SwitchAnswer::refused},
      {"HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\n", SwitchAnswer::refused},
      {"HTTP/1.1 1010 x\r\n", SwitchAnswer::refused},
      {"HTTP/2 101 x\r\n", SwitchAnswer::refused},
      {"HTTP/1.1 1o1 x\r\n", SwitchAnswer::refused},
      {"SSH-2.0-server\r\n", SwitchAnswer::refused},
      {"\r\nHTTP/1.1 101 x\r\n", SwitchAnswer::refused},
      {long_interim, SwitchAnswer::refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_switch_answer(c.answer), c.read) << c.answer.substr(0, 80);
  }
}

// Feeds an opening its bytes as the proxy reads them; the token "tok" is the
// one known. Returns the replies, and the failure if any.
struct Fed {
  std::string replies;
  std::optional<std::string> failure;
  Socks5Opening opening;
};

Fed feed(const std::string& bytes) {
  Fed fed;
  std::size_t at = 0;
  while (fed.opening.stage() != Socks5Opening::Stage::done) {
    Socks5Opening::Step step;
    if (fed.opening.stage() == Socks5Opening::Stage::token_check) {
      step = fed.opening.token_checked(fed.opening.user() == "tok");
    } else {
      const std::size_t n = fed.opening.wanted();
      if (at + n > bytes.size()) {
        fed.failure = "end of input";
        return fed;
      }
      step = fed.opening.take(std::string_view(bytes).substr(at, n));
      at += n;
    }
    fed.replies += step.reply;
    if (step.failure) {
      fed.failure = step.failure;
      return fed;
    }
  }
  EXPECT_EQ(at, bytes.size()) << "the opening reads no byte past its end";
  return fed;
}

TEST(Socks5Opening, ReadsTheOpeningOfAKnownSession) {
  const std::string hello = "\5\1\2\1\3tok\1x"s;
  struct Case {
    std::string request;
    std::string host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"\5\1\0\3\13example.com\1\273"s, "example.com", 443},
      {"\5\1\0\1\177\0\0\1\37\220"s, "127.0.0.1", 8080},
      {"\5\1\0\4"s + std::string(15, '\0') + "\1\0\26"s, "::1", 22},
      {"\5\1\0\3\7LOCALH.\0\1"s, "LOCALH.", 1},
  };
  for (const auto& c : cases) {
    auto fed = feed(hello + c.request);
    EXPECT_EQ(fed.failure, std::nullopt) << c.host;
    EXPECT_EQ(fed.replies, "\5\2\1\0"s) << c.host;
    EXPECT_EQ(fed.opening.host(), c.host);
    EXPECT_EQ(fed.opening.port(), c.port);
  }
  // An empty user and password.
  auto empty = feed("\5\1\2\1\0\0\5\1\0\3\1a\0\1"s);
  EXPECT_EQ(empty.failure, "Invalid auth token");
  EXPECT_EQ(empty.replies, "\5\2\1\1"s);
}

TEST(Socks5Opening, FailsWithTheRepliesTheClientIsOwed) {
  struct Case {
    std::string bytes;
    std::string replies;
    std::string failure;
  };
  const std::string hello = "\5\1\2\1\3tok\1x"s;
  const std::string raw = "Raw IP connections not allowed; use domain names";
  const Case cases[] = {
      {"\4\1"s, "", "Not SOCKS5"},
      {"\5\0"s, "\5\xff"s, "Client doesn't support username/password auth"},
      {"\5\2\0\1"s, "\5\xff"s, "Client doesn't support username/password auth"},
      {"\5\1\2\2"s, "\5\2"s, "Bad auth version"},
      {"\5\1\2\1\3bad\0"s, "\5\2\1\1"s, "Invalid auth token"},
      {hello + "\5\2\0\3"s, "\5\2\1\0\5\1\0\1\0\0\0\0\0\0"s, "Only CONNECT command supported"},
      {hello + "\4\1\0\3"s, "\5\2\1\0\5\1\0\1\0\0\0\0\0\0"s, "Only CONNECT command supported"},
      {hello + "\5\1\0\7"s, "\5\2\1\0\5\10\0\1\0\0\0\0\0\0"s, "Unknown address type: 7"},
      {hello + "\5\1\0\1\12\0\0\1"s, "\5\2\1\0\5\10\0\1\0\0\0\0\0\0"s, raw},
      {hello + "\5\1\0\4"s + std::string(16, '\0'), "\5\2\1\0\5\10\0\1\0\0\0\0\0\0"s, raw},
      {hello + "\5\1\0\4"s + std::string(15, '\0') + "\2"s, "\5\2\1\0\5\10\0\1\0\0\0\0\0\0"s, raw},
      // A name is kept byte for byte, so one no host has is refused.
      {hello + "\5\1\0\3\0\0\120"s, "\5\2\1\0\5\2\0\1\0\0\0\0\0\0"s, "Malformed host name"},
      {hello + "\5\1\0\3\3a\0b\0\1"s, "\5\2\1\0\5\2\0\1\0\0\0\0\0\0"s, "Malformed host name"},
      {hello + "\5\1\0\3\2\xff\x41\0\1"s, "\5\2\1\0\5\2\0\1\0\0\0\0\0\0"s, "Malformed host name"},
  };
  for (const auto& c : cases) {
    auto fed = feed(c.bytes);
    EXPECT_EQ(fed.failure, c.failure);
    EXPECT_EQ(fed.replies, c.replies) << c.failure;
    EXPECT_EQ(fed.opening.stage(), Socks5Opening::Stage::failed);
  }
}

TEST(Socks5Opening, StepsOutOfTurnFail) {
  Socks5Opening opening;
  EXPECT_TRUE(opening.take("\5").failure);
  Socks5Opening early;
  EXPECT_TRUE(early.token_checked(true).failure);
  EXPECT_TRUE(early.take("\5\1").failure);
}

}  // namespace
}  // namespace quaverlin::sandbox
