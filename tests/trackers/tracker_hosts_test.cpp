// Where Linear and Trello are reached: their settings, and a test's own hosts.

#include <gtest/gtest.h>

#include "forge/api_base.hpp"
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
// public API; a GitHub Enterprise Cloud host with data residency at its
// "api." host; any other host at its own: where the forge's pull requests are.
TEST(TrackerHosts, GitHubIssuesGoWhereTheForgesApiIs) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"github.com", "https://api.github.com"},
      {"GitHub.com", "https://api.github.com"},
      {"GITHUB.COM", "https://api.github.com"},
      {"octocorp.ghe.com", "https://api.octocorp.ghe.com"},
      {"git.corp.example", "https://git.corp.example/api/v3"},
  };
  for (const auto& [host, base] : cases) {
    EXPECT_EQ(new_github_issues_client(host, "o", "r", "t").base_url, base) << host;
    EXPECT_EQ(new_github_issues_client(host, "o", "r", "t").base_url, forge::github_api_base(host)) << host;
  }
}

}  // namespace
}  // namespace quaverlin::trackers
