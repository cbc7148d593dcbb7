#include "http_fetch/loopback_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_fetch/http_fetch.hpp"
#include "support/recording_http_server.hpp"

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

}  // namespace
}  // namespace quaverlin::http_fetch
