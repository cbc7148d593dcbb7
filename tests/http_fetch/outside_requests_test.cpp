// The rules the one outside-HTTP transport applies to every caller: a
// request with credentials goes only over TLS to an authority without a
// user part, a caller may send only its own headers, and a thread's
// cancellation ends its requests before anything is sent.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "http_fetch/http_fetch.hpp"
#include "http_fetch/url_parts.hpp"
#include "support/recording_http_server.hpp"

namespace quaverlin::http_fetch {
namespace {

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
