// The web remote's HTTP side through curl: the Basic-credential matrix, the
// pages with the injected token, the throttle on failed sign-ins.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "embedded_assets/embedded_assets.hpp"
#include "support/held_log_message.hpp"
#include "support/idle_connection.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::web_remote {
namespace {

using quaverlin::testing::IdleConnection;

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

// The page's policy admits the token script the server wrote into it, and
// no other inline script.
TEST(WebRemoteHttp, PagesCarryAStrictPolicyThatAdmitsTheInjectedScript) {
  ServerFixture fixture;
  const std::string user_pass = std::string(kUser) + ":" + kPassword;
  auto out = fixture.curl({"-u", user_pass}, "/");
  const std::string& text = out.stdout_text;
  const std::string script =
      "window.__WS_TOKEN__=\"" + fixture.server->ws_token() + "\";window.__HOST_PLATFORM__=\"linux\";";
  const auto at = text.find("Content-Security-Policy: ");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string policy = text.substr(at, text.find("\r\n", at) - at);
  EXPECT_NE(policy.find("script-src 'self' " + embedded_assets::script_hash_source(script)), std::string::npos)
      << policy;
  const std::string script_src = policy.substr(policy.find("script-src"));
  EXPECT_EQ(script_src.substr(0, script_src.find(';')).find("unsafe"), std::string::npos) << policy;
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
  for (const char* header : {"X-Content-Type-Options: nosniff", "X-Frame-Options: DENY", "Referrer-Policy: no-referrer"}) {
    EXPECT_NE(text.find(header), std::string::npos) << header;
  }
  EXPECT_NE(text.find("<div id=\"app\">"), std::string::npos) << "the built-in front end is served";
}

// Files go out compressed to clients that take brotli, as they are to the
// others, and an unchanged file costs a 304.
TEST(WebRemoteHttp, FilesAreServedCompressedAndRevalidatedByHash) {
  ServerFixture fixture;
  const std::string user_pass = std::string(kUser) + ":" + kPassword;
  const auto* js = embedded_assets::find("app.js");
  ASSERT_NE(js, nullptr);
  const std::string etag = "ETag: \"" + std::string(js->sha256) + "\"";

  auto plain = fixture.curl({"-u", user_pass}, "/app.js");
  EXPECT_EQ(status_line(plain.stdout_text), "HTTP/1.1 200 OK");
  EXPECT_NE(plain.stdout_text.find("Content-Type: text/javascript; charset=utf-8"), std::string::npos);
  EXPECT_NE(plain.stdout_text.find("Content-Length: " + std::to_string(js->size)), std::string::npos);
  EXPECT_EQ(plain.stdout_text.find("Content-Encoding"), std::string::npos);
  EXPECT_NE(plain.stdout_text.find(etag), std::string::npos);

  struct Case {
    const char* accept;
    bool brotli;
  };
  for (const Case& c : {Case{"gzip, deflate, br", true}, Case{"br;q=0.5", true}, Case{"br;q=0", false},
                        Case{"brotli", false}, Case{"gzip", false}}) {
    auto out = fixture.curl({"-u", user_pass, "-H", std::string("Accept-Encoding: ") + c.accept}, "/app.js");
    EXPECT_EQ(out.stdout_text.find("Content-Encoding: br") != std::string::npos, c.brotli) << c.accept;
    EXPECT_NE(out.stdout_text.find("Vary: Accept-Encoding"), std::string::npos) << c.accept;
  }
  auto compressed = fixture.curl({"-u", user_pass, "--compressed"}, "/app.js");
  EXPECT_EQ(compressed.stdout_text.substr(compressed.stdout_text.find("\r\n\r\n") + 4), **embedded_assets::bytes(*js));

  auto again = fixture.curl({"-u", user_pass, "-H", "If-None-Match: \"" + std::string(js->sha256) + "\""}, "/app.js");
  EXPECT_EQ(status_line(again.stdout_text), "HTTP/1.1 304 Not Modified");
  auto stale = fixture.curl({"-u", user_pass, "-H", "If-None-Match: \"0000\""}, "/app.js");
  EXPECT_EQ(status_line(stale.stdout_text), "HTTP/1.1 200 OK");
}

TEST(WebRemoteHttp, AnUpgradeOnWsNeedsNoCredentialsButAValidHandshake) {
  ServerFixture fixture;
  auto out = fixture.curl({"-H", "Upgrade: WebSocket"}, "/ws");
  EXPECT_EQ(status_line(out.stdout_text), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(out.stdout_text.find("\r\n\r\nWebSocket upgrade failed: "), std::string::npos) << out.stdout_text;
}

// An address that failed too often is slowed, never turned away: every
// client behind a tunnel shares 127.0.0.1, the user too. Each of its answers
// comes after those of another address asked later, the right password's
// too, which then signs in; the user's sign-in leaves the address slowed.
TEST(WebRemoteHttp, AnAddressThatFailedTooOftenIsSlowedAndTheRightPasswordStillGetsIn) {
  ServerFixture fixture(nullptr,
                        [](WebRemoteOptions& options) { options.slowed_answer_delay = std::chrono::seconds(3); });
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(status_line(fixture.curl({"-u", "x:y"}).stdout_text), "HTTP/1.1 401 Unauthorized");
  }
  const auto request = [](const std::string& basic) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + basic + "\r\nConnection: close\r\n\r\n";
  };
  const std::string right = "cmVtb3RlLXVzZXI6czNjcmV0IHBhc3M=";  // remote-user:s3cret pass
  struct Case {
    const char* name;
    std::string basic;
    const char* status;
  };
  for (const Case& c : {Case{"the right password", right, "HTTP/1.1 200 OK"},
                        Case{"a wrong one after the sign-in", "eDp5", "HTTP/1.1 401 Unauthorized"}}) {
    SCOPED_TRACE(c.name);
    IdleConnection slowed("127.0.0.1", fixture.server->port());
    ASSERT_TRUE(slowed.send_text(request(c.basic)));
    IdleConnection other("127.0.0.2", fixture.server->port());
    ASSERT_TRUE(other.send_text(request(right)));
    EXPECT_EQ(status_line(other.read_until("\r\n\r\n")), "HTTP/1.1 200 OK");
    pollfd waiting{slowed.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "answered after the other address";
    EXPECT_EQ(status_line(slowed.read_until("\r\n\r\n")), c.status);
  }
}

// A slowed address's credentials are read as they come; only the answer is
// held back. The right password signs its connection in at once, so that the
// newer connections a guesser on the same address (every client of a tunnel)
// keeps opening take the places of one another, never the user's; a wrong
// one counts at once and is answered after the delay.
TEST(WebRemoteHttp, ASlowedAddressSignsInAtOnceAndOnlyItsAnswerWaits) {
  ServerFixture fixture(nullptr,
                        [](WebRemoteOptions& options) { options.slowed_answer_delay = std::chrono::seconds(3); });
  const auto port = fixture.server->port();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(status_line(fixture.curl({"-u", "x:y"}).stdout_text), "HTTP/1.1 401 Unauthorized");
  }
  const std::string right = "cmVtb3RlLXVzZXI6czNjcmV0IHBhc3M=";  // remote-user:s3cret pass
  const auto request = [](const std::string& basic) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + basic + "\r\nConnection: close\r\n\r\n";
  };
  const auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  // Asked from another address after `slowed`, answered before it.
  const auto answered_later = [&](const IdleConnection& slowed) {
    IdleConnection other("127.0.0.2", port);
    EXPECT_TRUE(other.send_text(request(right)));
    EXPECT_EQ(status_line(other.read_until("\r\n\r\n")), "HTTP/1.1 200 OK");
    pollfd waiting{slowed.fd, POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 0;
  };

  {
    SCOPED_TRACE("the right password");
    EXPECT_TRUE(wait_for([&] { return fixture.server->open_connections() == 0; }));
    IdleConnection user("127.0.0.1", port);
    ASSERT_TRUE(user.send_text(request(right)));
    EXPECT_TRUE(wait_for([&] {
      return fixture.server->open_connections() == 1 && fixture.server->waiting_connections() == 0;
    })) << "signed in while its answer waits";
    // The address's waiting places fill up with newer connections asking
    // without credentials; one past them takes the place of one of them.
    std::vector<std::unique_ptr<IdleConnection>> flood;
    std::vector<pollfd> flood_fds;
    for (int i = 0; i < 17; ++i) {
      flood.push_back(std::make_unique<IdleConnection>("127.0.0.1", port));
      ASSERT_TRUE(flood.back()->send_text("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      flood_fds.push_back({flood.back()->fd, POLLIN | POLLRDHUP, 0});
    }
    ASSERT_GT(::poll(flood_fds.data(), flood_fds.size(), 30'000), 0);
    const auto closed = std::find_if(flood_fds.begin(), flood_fds.end(), [](const pollfd& fd) { return fd.revents != 0; });
    EXPECT_TRUE(flood[static_cast<std::size_t>(closed - flood_fds.begin())]->closed_by_server())
        << "a newer connection made room";
    EXPECT_LE(fixture.server->waiting_connections(), 16U);
    EXPECT_TRUE(answered_later(user)) << "its answer is held back";
    EXPECT_EQ(status_line(user.read_until("\r\n\r\n")), "HTTP/1.1 200 OK");
  }
  {
    SCOPED_TRACE("a wrong password");
    // Nothing logs while the message is watched for: the connections before are gone.
    EXPECT_TRUE(wait_for([&] { return fixture.server->open_connections() == 0; }));
    quaverlin::testing::HeldLogMessage failure("quaverlin_lib::web_remote::server",
                                               "Web remote sign-in failed from 127.0.0.1");
    const quaverlin::testing::HeldLogMessage::Releasing release_on_the_way_out(failure);
    IdleConnection guess("127.0.0.1", port);
    ASSERT_TRUE(guess.send_text(request("eDp5")));
    EXPECT_TRUE(wait_for([&] { return failure.reached(); })) << "the failure counts as it comes";
    failure.release();
    EXPECT_TRUE(answered_later(guess)) << "its answer is held back";
    EXPECT_EQ(status_line(guess.read_until("\r\n\r\n")), "HTTP/1.1 401 Unauthorized");
  }
}

// Only this machine's names: a page of another site whose name points here
// (DNS rebinding) reads nothing, the websocket upgrade included.
TEST(WebRemoteHttp, RequestsForAnotherHostNameAreRefused) {
  ServerFixture fixture(nullptr, [](WebRemoteOptions& options) { options.allowed_hosts = {"remote.example"}; });
  const std::string port = std::to_string(fixture.server->port());
  const std::string user_pass = std::string(kUser) + ":" + kPassword;
  struct Case {
    std::string host;
    const char* status;
  };
  const auto own = own_host_names();
  ASSERT_FALSE(own.empty());
  const Case cases[] = {
      {"127.0.0.1:" + port, "HTTP/1.1 200 OK"},
      {"localhost:" + port, "HTTP/1.1 200 OK"},
      {"LocalHost", "HTTP/1.1 200 OK"},
      {"[::1]:" + port, "HTTP/1.1 200 OK"},
      {own.front() + ":" + port, "HTTP/1.1 200 OK"},
      {"remote.example:" + port, "HTTP/1.1 200 OK"},
      {"evil.example:" + port, "HTTP/1.1 403 Forbidden"},
      {"127.0.0.1.evil.example", "HTTP/1.1 403 Forbidden"},
      {"", "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    auto out = fixture.curl({"-u", user_pass, "-H", "Host: " + c.host});
    EXPECT_EQ(status_line(out.stdout_text), c.status) << c.host;
  }
  auto upgrade = fixture.curl({"-H", "Host: evil.example:" + port, "-H", "Origin: http://evil.example:" + port, "-H",
                               "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13",
                               "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="},
                              "/ws");
  EXPECT_EQ(status_line(upgrade.stdout_text), "HTTP/1.1 403 Forbidden");
}

TEST(WebRemoteHttp, RefusesToStartWithoutPasswordOrOnATakenPort) {
  testing::AppFixture app;
  WebRemoteOptions options;
  options.bind_address = "127.0.0.1";
  options.port = 0;
  options.credentials = {"user", ""};
  options.commands = std::make_shared<commands::CommandTable>();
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
