// Where Linear and Trello are reached: their settings, and a test's own hosts.

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "trackers/tracker_clients.hpp"
#include "trackers/tracker_http.hpp"

namespace quaverlin::trackers {
namespace {

TEST(TrackerHosts, LinearAndTrelloFollowTheirSettings) {
  struct Case {
    std::optional<std::string> setting;
    std::string origin;
  };
  const std::vector<Case> cases{
      {std::nullopt, "https://api.linear.app"},
      {std::string(""), "https://api.linear.app"},
      {std::string("https://linear.test:8443//"), "https://linear.test:8443"},
      {std::string("http://linear.test"), "https://api.linear.app"},
      {std::string("linear.test"), "https://api.linear.app"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("QUAVERLIN_LINEAR_API_URL", c.setting);
    env.set("QUAVERLIN_TRELLO_API_URL", std::string_view("https://trello.test"));
    EXPECT_EQ(linear_api_origin(), c.origin) << c.setting.value_or("(unset)");
    EXPECT_EQ(tracker_hosts().linear_api, c.origin) << "the issue requests go where the token checks go";
    EXPECT_EQ(tracker_hosts().trello_api, "https://trello.test");
  }
  EXPECT_EQ(trello_api_origin(), "https://api.trello.com");

  TrackerHosts local;
  local.linear_api = "https://127.0.0.1:9";
  set_tracker_hosts_for_testing(local);
  testing::ScopedEnv env("QUAVERLIN_LINEAR_API_URL", std::string_view("https://linear.test"));
  EXPECT_EQ(tracker_hosts().linear_api, "https://127.0.0.1:9") << "a test's hosts win";
  clear_tracker_hosts_for_testing();
}

// The public GitHub host, however origin spells it, has its issues at the
// public API; any other host at its own.
TEST(TrackerHosts, GitHubIssuesGoToThePublicApiWhateverTheHostsLetterCase) {
  for (const char* host : {"github.com", "GitHub.com", "GITHUB.COM"}) {
    EXPECT_EQ(new_github_issues_client(host, "o", "r", "t").base_url, tracker_hosts().github_api) << host;
  }
  EXPECT_EQ(new_github_issues_client("git.corp.example", "o", "r", "t").base_url, "https://git.corp.example/api/v3");
}

}  // namespace
}  // namespace quaverlin::trackers
