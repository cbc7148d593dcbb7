/*
 * Checks two things together: that a URL on localhost, or on a name ending in .localhost, gets a
 * curl resolve entry for the loopback addresses, and that requests take or skip the environment's
 * proxy as platform::environment_proxy_for decides. The first tests read the entries
 * with_loopback_name returns; the later ones send real requests through http_get to servers on
 * this machine and tell from the body and the recorded requests which server was reached. Ports
 * are known once a server runs, so these tests cut them from its origin. Proxy variables belong to
 * the whole process, so they are changed through ScopedEnv.
 */
#include "http_fetch/loopback_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_fetch/http_fetch.hpp"
#include "platform/environment_proxy.hpp"
#include "support/connect_proxy.hpp"
#include "support/recording_http_server.hpp"
#include "support/recording_https_server.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::http_fetch {
namespace {

// Starts from a null list and copies each entry's text before the list is freed on return. A URL
// that gets no entry leaves the list null and so gives an empty vector.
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
  // The list is handed over by move and the result assigned back, so one owner frees the whole
  // chain. The entry passed in must still be the head afterwards.
  list = with_loopback_name("https://svc.localhost/", std::move(list));
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->data, "forge.test:443:127.0.0.1");
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->next->data, "svc.localhost:443:127.0.0.1,[::1]");
}

TEST(LoopbackNames, ARequestToALocalDomainReachesTheLocalServer) {
  testing::RecordingHttpServer server([](const testing::RecordedRequest&) { return testing::CannedReply{200, "here"}; });
  // The origin has a colon after its scheme too, so the search is from the end.
  const std::string port = server.origin().substr(server.origin().rfind(':') + 1);
  auto response = http_get("http://preview.app.localhost:" + port + "/status");
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "here");
  ASSERT_EQ(server.requests().size(), 1U);
  // The entry changes where the connection goes, not what is asked for: the Host header still
  // carries the name and port of the URL.
  EXPECT_EQ(server.requests()[0].headers.at("host"), "preview.app.localhost:" + port);
}

// The environment's proxy variables, all unset but those a case names.
void only_proxy_variables(testing::ScopedEnv& env, const std::vector<std::pair<std::string, std::string>>& set) {
  // Both spellings are cleared first, or a variable of the machine running the tests could decide
  // a case. The case's own variables must come after, or this loop would wipe them.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    env.set(name, std::nullopt);
  }
  for (const auto& [name, value] : set) env.set(name, value);
}

// curl goes through a proxy exactly where every other connection of the
// program would (platform::environment_proxy_for), also where curl's own
// reading of the environment differs: a no_proxy "*" among other entries,
// and a variable set empty, which curl would take for unset.
TEST(LoopbackNames, CurlTakesTheProxyEveryOtherConnectionTakes) {
  testing::RecordingHttpServer here([](const testing::RecordedRequest&) { return testing::CannedReply{200, "here"}; });
  testing::RecordingHttpServer proxy(
      [](const testing::RecordedRequest&) { return testing::CannedReply{403, "refused"}; });
  const std::string port = here.origin().substr(here.origin().rfind(':') + 1);
  struct Case {
    std::vector<std::pair<std::string, std::string>> variables;
    std::string host;
    bool via_proxy;
  };
  const std::string p = proxy.origin();
  // no_proxy "zorv" covers store.zorv as a parent domain, so that case goes direct. The last two
  // cases have no no_proxy at all and still go direct, because the host is this machine.
  const std::vector<Case> cases = {
      {{{"http_proxy", p}}, "store.zorv", true},
      {{{"http_proxy", p}, {"no_proxy", "zorv"}}, "store.zorv", false},
      {{{"http_proxy", p}, {"no_proxy", "corp.example *"}}, "store.zorv", false},
      {{{"http_proxy", ""}, {"all_proxy", p}}, "store.zorv", false},
      {{{"ALL_PROXY", p}}, "store.zorv", true},
      {{{"HTTP_PROXY", p}}, "store.zorv", false},  // a plain request's header, never a proxy
      {{{"http_proxy", p}, {"all_proxy", p}}, "127.0.0.1", false},
      {{{"http_proxy", p}, {"all_proxy", p}}, "preview.app.localhost", false},
  };
  testing::ScopedEnv env;
  // Runs across the cases because the proxy's record does too: it is 1 after the first case, stays
  // 1 through the fourth, becomes 2 with the fifth (ALL_PROXY) and stays 2 to the end.
  std::size_t proxied = 0;
  for (const auto& c : cases) {
    only_proxy_variables(env, c.variables);
    const std::string url = "http://" + c.host + ":" + port + "/x";
    SCOPED_TRACE(url + " with " + c.variables.front().first + "=" + c.variables.front().second);
    EXPECT_EQ(platform::environment_proxy_for("http", c.host).has_value(), c.via_proxy);
    EXPECT_EQ(proxy_for_url(url), c.via_proxy ? p : "");
    FetchOptions options;
    options.resolve = {"store.zorv:" + port + ":127.0.0.1"};
    auto response = http_get(url, options);
    ASSERT_TRUE(response) << response.error().display();
    // The proxy's 403 still comes back as a response and not an error, so the body tells which of
    // the two servers answered.
    EXPECT_EQ(response->body, c.via_proxy ? "refused" : "here");
    if (c.via_proxy) ++proxied;
    ASSERT_EQ(proxy.requests().size(), proxied);
    if (c.via_proxy) {
      // A proxy is sent the whole URL in the request line, where a server reached directly would
      // see just /x.
      EXPECT_EQ(proxy.requests().back().target, url);
    }
  }
}

// With https_proxy (and HTTP_PROXY) naming a proxy that refuses every
// tunnel, a TLS request to this machine is still made directly; one to
// another name asks that proxy for its tunnel.
TEST(LoopbackNames, ATlsRequestToThisMachineIsMadeWithoutTheProxy) {
  testing::RecordingHttpsServer here([](const testing::RecordedRequest&) { return testing::CannedReply{200, "here"}; });
  trust_ca_file_for_testing(here.ca_file().string());
  testing::ConnectProxy refusing({});
  testing::ScopedEnv env;
  only_proxy_variables(env, {{"https_proxy", refusing.url()}, {"HTTPS_PROXY", refusing.url()},
                             {"HTTP_PROXY", refusing.url()}});
  const std::string port = here.origin().substr(here.origin().rfind(':') + 1);
  for (const std::string host : {"127.0.0.1", "localhost", "gitlab.localhost"}) {
    auto response = http_get("https://" + host + ":" + port + "/x");
    ASSERT_TRUE(response) << host << ": " << response.error().display();
    EXPECT_EQ(response->body, "here") << host;
  }
  // Checked before the request to store.zorv, so that the single head counted below can be that
  // request's alone.
  EXPECT_TRUE(refusing.heads().empty());
  // The name goes to the proxy inside the CONNECT line. The refused tunnel then gives an error,
  // not a response with the proxy's status.
  auto elsewhere = http_get("https://store.zorv:" + port + "/x");
  trust_ca_file_for_testing("");
  EXPECT_FALSE(elsewhere);
  ASSERT_EQ(refusing.heads().size(), 1U);
  EXPECT_TRUE(refusing.heads()[0].starts_with("CONNECT store.zorv:" + port + " ")) << refusing.heads()[0];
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
  // nullopt unsets no_proxy altogether; the other list is present but covers none of the hosts
  // used here.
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
  // http_proxy is still set here, which shows that the proxy was in use all along and that the
  // empty record above was not due to a dead setting.
  auto elsewhere = http_get("http://store.zorv:" + port + "/x");
  ASSERT_TRUE(elsewhere) << elsewhere.error().display();
  EXPECT_EQ(elsewhere->body, "proxy");
  ASSERT_EQ(proxy.requests().size(), 1U);
  EXPECT_EQ(proxy.requests()[0].target, "http://store.zorv:" + port + "/x");
}

}  // namespace
}  // namespace quaverlin::http_fetch
