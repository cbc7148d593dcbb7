// The outbound proxy of the program's environment: its URL, and its answer
// to CONNECT, read to the end of its head and not a byte into the tunnel.

#include "net_proxy/upstream_proxy.hpp"

#include <gtest/gtest.h>

#include "text/base64.hpp"

namespace quaverlin::net_proxy {
namespace {

TEST(UpstreamProxy, TheUrlIsReadAsCurlReadsAProxysUrl) {
  struct Case {
    std::string url;
    std::optional<UpstreamProxy> proxy;
  };
  const std::vector<Case> cases{
      {"http://proxy.corp:3128", UpstreamProxy{"proxy.corp", 3128, ""}},
      {"proxy.corp:3128", UpstreamProxy{"proxy.corp", 3128, ""}},  // no scheme: an HTTP proxy
      {"HTTP://proxy.corp/", UpstreamProxy{"proxy.corp", 1080, ""}},
      {"http://u%40corp:p%3Ass@proxy.corp:3128/",
       UpstreamProxy{"proxy.corp", 3128, "Basic " + text::encode_base64("u@corp:p:ss")}},
      {"http://user@[fd00::1]:8080", UpstreamProxy{"fd00::1", 8080, "Basic " + text::encode_base64("user:")}},
      {"socks5h://proxy.corp:1080", std::nullopt},
      {"https://proxy.corp:443", std::nullopt},
      {"http://proxy.corp:x", std::nullopt},
      {"http://proxy.corp:0", std::nullopt},
      {"http://:3128", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto proxy = read_upstream_proxy(c.url);
    ASSERT_EQ(proxy.has_value(), c.proxy.has_value()) << c.url;
    if (!proxy) continue;
    EXPECT_EQ(proxy->host, c.proxy->host) << c.url;
    EXPECT_EQ(proxy->port, c.proxy->port) << c.url;
    EXPECT_EQ(proxy->authorization, c.proxy->authorization) << c.url;
  }
}

TEST(UpstreamProxy, TheAnswerIsReadToTheEndOfItsHeadAndNoFurther) {
  EXPECT_EQ(upstream_reply_wanted(""), 4u);
  EXPECT_EQ(upstream_reply_wanted("HTTP/1.1 200 OK"), 4u);
  EXPECT_EQ(upstream_reply_wanted("HTTP/1.1 200 OK\r"), 3u);
  EXPECT_EQ(upstream_reply_wanted("HTTP/1.1 200 OK\r\n"), 2u);
  EXPECT_EQ(upstream_reply_wanted("HTTP/1.1 200 OK\r\n\r"), 1u);
  EXPECT_EQ(upstream_reply_wanted("HTTP/1.1 200 OK\r\n\r\n"), 0u);
  EXPECT_EQ(upstream_reply_status("HTTP/1.1 200 Connection established\r\n\r\n"), 200u);
  EXPECT_EQ(upstream_reply_status("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"), 407u);
  EXPECT_EQ(upstream_reply_status("HTTP/1.1 200\r\n\r\n"), 200u);
  EXPECT_EQ(upstream_reply_status("SSH-2.0-OpenSSH\r\n\r\n"), std::nullopt);
  EXPECT_EQ(upstream_reply_status("HTTP/1.1 2000 OK\r\n\r\n"), std::nullopt);
}

TEST(UpstreamProxy, TheTunnelIsAskedForWithTheProxysCredentials) {
  EXPECT_EQ(upstream_connect_request({"proxy.corp", 3128, "Basic dTpw"}, "api.example.test", 443),
            "CONNECT api.example.test:443 HTTP/1.1\r\nHost: api.example.test:443\r\nProxy-Authorization: Basic "
            "dTpw\r\n\r\n");
  EXPECT_EQ(upstream_connect_request({"proxy.corp", 3128, ""}, "2001:db8::1", 22),
            "CONNECT [2001:db8::1]:22 HTTP/1.1\r\nHost: [2001:db8::1]:22\r\n\r\n");
}

}  // namespace
}  // namespace quaverlin::net_proxy
