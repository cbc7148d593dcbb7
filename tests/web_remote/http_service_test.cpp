// The web remote's HTTP side through curl: the Basic-credential matrix, the
// pages with the injected token, the throttle on failed sign-ins.

#include <string>

#include <gtest/gtest.h>

#include "web_remote/server_fixture.hpp"

namespace quaverlin::web_remote {
namespace {

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

TEST(WebRemoteHttp, BasicCredentialMatrix) {
  ServerFixture fixture;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* status;
  };
  const std::string user_pass = std::string(kUser) + ":" + kPassword;
  const Case cases[] = {
      {"none", {}, "HTTP/1.1 401 Unauthorized"},
      {"wrong password", {"-u", std::string(kUser) + ":s3cret pasS"}, "HTTP/1.1 401 Unauthorized"},
      {"wrong user", {"-u", std::string("other:") + kPassword}, "HTTP/1.1 401 Unauthorized"},
      {"lower-case scheme", {"-H", "Authorization: basic cmVtb3RlLXVzZXI6czNjcmV0IHBhc3M="}, "HTTP/1.1 401 Unauthorized"},
      {"not base64", {"-H", "Authorization: Basic !!!"}, "HTTP/1.1 401 Unauthorized"},
      {"right", {"-u", user_pass}, "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    auto out = fixture.curl(c.args);
    EXPECT_EQ(status_line(out.stdout_text), c.status) << c.name;
    if (std::string(c.status).find("401") != std::string::npos) {
      EXPECT_NE(out.stdout_text.find("WWW-Authenticate: Basic realm=\"Quaverlin\""), std::string::npos) << c.name;
      EXPECT_EQ(out.stdout_text.find("Cache-Control"), std::string::npos) << c.name;
    }
  }
}

TEST(WebRemoteHttp, PagesCarryTheTokenOfThisRunAndAreNotCached) {
  ServerFixture fixture;
  const std::string user_pass = std::string(kUser) + ":" + kPassword;
  const std::string script = "<script>window.__WS_TOKEN__=\"" + fixture.server->ws_token() +
                             "\";window.__HOST_PLATFORM__=\"linux\";</script></head>";
  EXPECT_EQ(fixture.server->ws_token().size(), 43U);
  for (const char* path : {"/", "/index.html", "/some/route", "/ws"}) {
    auto out = fixture.curl({"-u", user_pass}, path);
    EXPECT_EQ(status_line(out.stdout_text), "HTTP/1.1 200 OK") << path;
    EXPECT_NE(out.stdout_text.find(script), std::string::npos) << path;
    EXPECT_NE(out.stdout_text.find("Cache-Control: no-store"), std::string::npos) << path;
  }
  // A second run draws another token from the same credentials.
  ServerFixture other;
  EXPECT_NE(other.server->ws_token(), fixture.server->ws_token());
}

TEST(WebRemoteHttp, AnUpgradeOnWsNeedsNoCredentialsButAValidHandshake) {
  ServerFixture fixture;
  auto out = fixture.curl({"-H", "Upgrade: WebSocket"}, "/ws");
  EXPECT_EQ(status_line(out.stdout_text), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(out.stdout_text.find("\r\n\r\nWebSocket upgrade failed: "), std::string::npos) << out.stdout_text;
}

TEST(WebRemoteHttp, RepeatedFailedSignInsAreTurnedAwayPerAddress) {
  ServerFixture fixture;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(status_line(fixture.curl({"-u", "x:y"}).stdout_text), "HTTP/1.1 401 Unauthorized");
  }
  auto locked = fixture.curl({"-u", std::string(kUser) + ":" + kPassword});
  EXPECT_EQ(status_line(locked.stdout_text), "HTTP/1.1 429 Too Many Requests");
  EXPECT_NE(locked.stdout_text.find("Retry-After: "), std::string::npos);
}

TEST(WebRemoteHttp, RefusesToStartWithoutPasswordOrOnATakenPort) {
  testing::AppFixture app;
  WebRemoteOptions options;
  options.bind_address = "127.0.0.1";
  options.port = 0;
  options.credentials = {"user", ""};
  auto refused = WebRemoteServer::start(app.state(), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Configuration error: Web remote username and password must be set before starting");

  options.credentials = {"user", "pw"};
  auto first = WebRemoteServer::start(app.state(), options);
  ASSERT_TRUE(first);
  options.port = (*first)->port();
  auto second = WebRemoteServer::start(app.state(), options);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "Internal error: Failed to bind web remote server to port " +
                                          std::to_string(options.port) + ": Address already in use");
}

}  // namespace
}  // namespace quaverlin::web_remote
