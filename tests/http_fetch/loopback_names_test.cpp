#include "http_fetch/loopback_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http_fetch/http_fetch.hpp"
#include "support/recording_http_server.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::http_fetch {
namespace {

std::vector<std::string> entries_for(const std::string& url) {
  const CurlList list = with_loopback_name(url, CurlList(nullptr, curl_slist_free_all));
  std::vector<std::string> out;
  for (const curl_slist* item = list.get(); item != nullptr; item = item->next) out.emplace_back(item->data);
  return out;
}

TEST(LoopbackNames, AURLOnALocalhostNameIsResolvedToLoopbackOnItsPort) {
  struct Case {
    std::string url;
    std::vector<std::string> entries;
  };
  const std::vector<Case> cases = {
      {"http://localhost:8080/x", {"localhost:8080:127.0.0.1,[::1]"}},
      {"https://gitlab.localhost:4443/acme/widget.git", {"gitlab.localhost:4443:127.0.0.1,[::1]"}},
      {"https://api.Web.LOCALHOST/v1", {"api.Web.LOCALHOST:443:127.0.0.1,[::1]"}},
      {"https://localhost.example.com/", {}},
      {"https://gitlab.example.com/", {}},
      {"http://127.0.0.1:9/", {}},
      {"not a url", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(entries_for(c.url), c.entries) << c.url;
}

TEST(LoopbackNames, EntriesAreAddedAfterTheOnesAlreadyListed) {
  CurlList list(curl_slist_append(nullptr, "forge.test:443:127.0.0.1"), curl_slist_free_all);
  list = with_loopback_name("https://svc.localhost/", std::move(list));
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->data, "forge.test:443:127.0.0.1");
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->next->data, "svc.localhost:443:127.0.0.1,[::1]");
}

TEST(LoopbackNames, ARequestToALocalDomainReachesTheLocalServer) {
  testing::RecordingHttpServer server([](const testing::RecordedRequest&) { return testing::CannedReply{200, "here"}; });
  const std::string port = server.origin().substr(server.origin().rfind(':') + 1);
  auto response = http_get("http://preview.app.localhost:" + port + "/status");
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "here");
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].headers.at("host"), "preview.app.localhost:" + port);
}

TEST(LoopbackNames, TheHostsWithoutProxyAreTheEnvironmentsAndThisMachine) {
  struct Case {
    std::optional<std::string> lower;
    std::optional<std::string> upper;
    std::string hosts;
  };
  const std::string loopback = "localhost,127.0.0.0/8,::1";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, loopback},
      {"", "corp.example", loopback},  // a lower-case list set empty is the one curl reads
      {std::nullopt, "corp.example", "corp.example," + loopback},
      {".corp.example, 10.0.0.0/8", "other.example", ".corp.example, 10.0.0.0/8," + loopback},
      {"*", std::nullopt, "*"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("no_proxy", c.lower);
    env.set("NO_PROXY", c.upper);
    EXPECT_EQ(hosts_without_proxy(), c.hosts) << c.lower.value_or("(unset)") << " / " << c.upper.value_or("(unset)");
  }
}

// With a proxy in the environment and a no_proxy list that does not name
// this machine, a request to a local server goes straight to it; one to
// another host still goes to the proxy.
TEST(LoopbackNames, RequestsToThisMachineNeverGoToTheEnvironmentsProxy) {
  testing::RecordingHttpServer here([](const testing::RecordedRequest&) { return testing::CannedReply{200, "here"}; });
  testing::RecordingHttpServer proxy(
      [](const testing::RecordedRequest&) { return testing::CannedReply{200, "proxy"}; });
  const std::string port = here.origin().substr(here.origin().rfind(':') + 1);
  testing::ScopedEnv env("http_proxy", proxy.origin());
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "NO_PROXY"}) {
    env.set(name, std::nullopt);
  }
  const std::vector<std::optional<std::string>> no_proxy_lists = {std::nullopt, "corp.example"};
  for (const auto& listed : no_proxy_lists) {
    SCOPED_TRACE(listed.value_or("no_proxy unset"));
    env.set("no_proxy", listed);
    for (const std::string host : {"127.0.0.1", "localhost", "preview.app.localhost"}) {
      auto response = http_get("http://" + host + ":" + port + "/x");
      ASSERT_TRUE(response) << host << ": " << response.error().display();
      EXPECT_EQ(response->body, "here") << host;
    }
    // Most likely nothing listens there: whatever the answer, it is not the proxy's.
    for (const std::string host : {"127.0.0.2", "[::1]"}) (void)http_get("http://" + host + ":" + port + "/x");
    EXPECT_TRUE(proxy.requests().empty());
  }
  auto elsewhere = http_get("http://store.zorv:" + port + "/x");
  ASSERT_TRUE(elsewhere) << elsewhere.error().display();
  EXPECT_EQ(elsewhere->body, "proxy");
  ASSERT_EQ(proxy.requests().size(), 1U);
  EXPECT_EQ(proxy.requests()[0].target, "http://store.zorv:" + port + "/x");
}

}  // namespace
}  // namespace quaverlin::http_fetch
