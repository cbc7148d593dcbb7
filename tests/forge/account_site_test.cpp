// A forge installed under a path of its host ("corp.example/gitlab"): the
// account's site gives the API bases, the origins it serves and where the
// owner starts in their path; accounts without a path keep the host's rules.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/forge_tokens.hpp"
#include "db/startup.hpp"
#include "forge/account_site.hpp"
#include "forge/api_base.hpp"
#include "forge/origin_account.hpp"
#include "forge/remote_url.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::forge {
namespace {

using config_records::ForgeType;

TEST(AccountSite, ApiBasesLiveUnderTheSitesPath) {
  EXPECT_EQ(gitlab_api_base("corp.example/gitlab"), "https://corp.example/gitlab/api/v4");
  EXPECT_EQ(gitlab_api_base("corp.example:8443/tools/gitlab"), "https://corp.example:8443/tools/gitlab/api/v4");
  EXPECT_EQ(gitlab_api_base("corp.example"), "https://corp.example/api/v4");
  EXPECT_EQ(github_api_base("ghe.corp.example/github"), "https://ghe.corp.example/github/api/v3");
  EXPECT_EQ(github_api_base("[::1]:8443/ghe"), "https://[::1]:8443/ghe/api/v3");
  EXPECT_EQ(site_of("corp.example/gitlab/").prefix, "/gitlab");
  EXPECT_EQ(site_of("corp.example/gitlab").host, "corp.example");
}

TEST(AccountSite, OriginsTheSiteServesAndTheirOwner) {
  struct Case {
    std::string account, origin;
    bool serves;
    std::optional<std::string> owner, repo;  // read after the account's prefix
  };
  const std::vector<Case> cases{
      {"corp.example/gitlab", "https://corp.example/gitlab/team/app.git", true, "team", "app"},
      {"corp.example/gitlab", "https://user@Corp.Example/gitlab/team/sub/app", true, "team", "sub/app"},
      {"corp.example/tools/gitlab", "https://corp.example/tools/gitlab/team/app.git", true, "team", "app"},
      // Segments, not characters; the path is the forge's, in its case.
      {"corp.example/gitlab", "https://corp.example/gitlabx/team/app.git", false, std::nullopt, std::nullopt},
      {"corp.example/gitlab", "https://corp.example/GitLab/team/app.git", false, std::nullopt, std::nullopt},
      {"corp.example/gitlab", "https://corp.example/gitlab/app.git", true, std::nullopt, std::nullopt},
      {"corp.example/gitlab", "https://other.example/gitlab/team/app.git", false, std::nullopt, std::nullopt},
      // SSH addresses carry no prefix.
      {"corp.example/gitlab", "git@corp.example:team/app.git", true, "team", "app"},
      {"corp.example/gitlab", "ssh://git@corp.example/team/app.git", true, "team", "app"},
      // Without a path, as ever: the first segment is the owner.
      {"corp.example", "https://corp.example/gitlab/team/app.git", true, "gitlab", "team/app"},
  };
  for (const auto& c : cases) {
    const auto host = remote_account_host(c.origin).value();
    EXPECT_EQ(site_serves_origin(c.account, host, remote_web_path(c.origin)), c.serves) << c.account << " " << c.origin;
    if (!c.serves) continue;
    const auto info = parse_remote_url_as(c.origin, ForgeType::gitlab, site_of(c.account).prefix);
    EXPECT_EQ(info ? std::optional(info->owner) : std::nullopt, c.owner) << c.origin;
    EXPECT_EQ(info ? std::optional(info->repo) : std::nullopt, c.repo) << c.origin;
  }
}

class SiteAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::initialize_database(env_.data_dir());
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = *opened;
  }
  void add(const std::string& id, const std::string& host, const std::string& type = "gitlab") {
    ASSERT_TRUE(db::insert_forge_token(db_, {id, host, type, "tok-" + id, std::string(id), {}, {}, {}}));
  }
  std::string chosen(const std::optional<std::string>& recorded, const std::string& origin) {
    const auto host = remote_account_host(origin).value();
    auto accounts = origin_accounts(*db_.pool, recorded, host, origin);
    if (!accounts) return accounts.error().text();
    auto account = choose_origin_account(std::move(*accounts), ForgeType::gitlab, host);
    return account ? account->id : account.error().text();
  }

  testing::TempEnv env_;
  db::DbHandle db_;
};

TEST_F(SiteAccounts, TheLongestPrefixOfTheOriginsPathWins) {
  add("a-root", "corp.example");
  add("b-gitlab", "corp.example/gitlab");
  add("c-deep", "corp.example/gitlab/team");
  add("d-other", "other.example/gitlab");
  add("e-hub", "corp.example/gitlab/team/app", "github");
  EXPECT_EQ(chosen(std::nullopt, "https://corp.example/gitlab/team/app.git"), "c-deep");
  EXPECT_EQ(chosen(std::nullopt, "https://corp.example/gitlab/group/app.git"), "b-gitlab");
  EXPECT_EQ(chosen(std::nullopt, "https://corp.example/acme/app.git"), "a-root");
  // The project's account serves unless a longer prefix of the origin has one.
  EXPECT_EQ(chosen("a-root", "https://corp.example/gitlab/group/app.git"), "b-gitlab");
  EXPECT_EQ(chosen("b-gitlab", "https://corp.example/gitlab/group/app.git"), "b-gitlab");
  EXPECT_EQ(chosen("d-other", "https://corp.example/gitlab/group/app.git"), "b-gitlab");
  EXPECT_EQ(chosen(std::nullopt, "https://other.example/team/app.git"),
            "No account saved for other.example. Add one in Settings > Accounts.");
}

TEST_F(SiteAccounts, WithoutTheOriginsUrlOnlyTheHostsOwnAccountsServe) {
  add("b-gitlab", "corp.example/gitlab");
  auto accounts = origin_accounts(*db_.pool, std::string("b-gitlab"), "corp.example");
  ASSERT_TRUE(accounts);
  EXPECT_FALSE(accounts->recorded);
  EXPECT_TRUE(accounts->of_host.empty());
}

}  // namespace
}  // namespace quaverlin::forge
