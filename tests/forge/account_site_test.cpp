// A forge installed under a path of its host ("corp.example/gitlab"): the
// account's site gives the API bases, the origins it serves and where the
// owner starts in their path; accounts without a path keep the host's rules.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/forge_tokens.hpp"
#include "db/handle.hpp"
#include "db/startup.hpp"
#include "forge/account_site.hpp"
#include "forge/api_base.hpp"
#include "forge/origin_account.hpp"
#include "forge/remote_url.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::forge {
namespace {

using config_records::ForgeType;

// The site splits at its first slash: host and port before it, path after it. The API's own suffix
// goes behind that path, so "corp.example:8443/tools/gitlab" keeps its port in front of
// "/tools/gitlab" and ends in "/api/v4". GitLab and GitHub differ just in that suffix.
TEST(AccountSite, ApiBasesLiveUnderTheSitesPath) {
  EXPECT_EQ(gitlab_api_base("corp.example/gitlab"), "https://corp.example/gitlab/api/v4");
  EXPECT_EQ(gitlab_api_base("corp.example:8443/tools/gitlab"), "https://corp.example:8443/tools/gitlab/api/v4");
  EXPECT_EQ(gitlab_api_base("corp.example"), "https://corp.example/api/v4");
  EXPECT_EQ(github_api_base("ghe.corp.example/github"), "https://ghe.corp.example/github/api/v3");
  // The colons inside the brackets belong to the IPv6 address, so neither they nor the port may
  // end the host early; the path starts at the slash after "8443".
  EXPECT_EQ(github_api_base("[::1]:8443/ghe"), "https://[::1]:8443/ghe/api/v3");
  // The trailing slash is dropped from the prefix. Kept, it would give a doubled slash once
  // "/api/v4" or an owner is appended.
  EXPECT_EQ(site_of("corp.example/gitlab/").prefix, "/gitlab");
  EXPECT_EQ(site_of("corp.example/gitlab").host, "corp.example");
}

TEST(AccountSite, OriginsTheSiteServesAndTheirOwner) {
  struct Case {
    std::string account, origin;
    bool serves;
    // Both stay empty in two situations: the site does not serve the origin, where the loop never
    // looks at them, or it serves the origin but too few segments are left to name an owner and a
    // repository.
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
  // A row runs through two questions that must agree on the prefix: whether the site serves the
  // origin, and what remains of the path once the prefix is cut off.
  for (const auto& c : cases) {
    // value() throws when no host can be read, so a row needs an origin with a host.
    // "Corp.Example" with a user in front still has to match the account's "corp.example".
    const auto host = remote_account_host(c.origin).value();
    EXPECT_EQ(site_serves_origin(c.account, host, remote_web_path(c.origin)), c.serves) << c.account << " " << c.origin;
    if (!c.serves) continue;
    // The prefix goes in before owner and repository are split. "/gitlab/team/sub/app" leaves
    // "team/sub/app", hence owner "team" and repository "sub/app"; "/gitlab/app.git" leaves a
    // single segment, and the parse gives nothing although the site serves the origin.
    const auto info = parse_remote_url_as(c.origin, ForgeType::gitlab, site_of(c.account).prefix);
    EXPECT_EQ(info ? std::optional(info->owner) : std::nullopt, c.owner) << c.origin;
    EXPECT_EQ(info ? std::optional(info->repo) : std::nullopt, c.repo) << c.origin;
  }
}

// Runs the account choice against a real database in a temporary directory, made anew for each
// test, so accounts added by one test are not seen by another.
class SiteAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::initialize_database(env_.data_dir());
    // A fatal failure here makes GoogleTest skip the test body, so the tests may use db_ without
    // checking it again.
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = *opened;
  }
  // The id doubles as the token's suffix and as the name, which keeps the rows distinct.
  // ASSERT_TRUE needs a void function and leaves just this helper, so the calling test runs on
  // after a failed insert.
  void add(const std::string& id, const std::string& host, const std::string& type = "gitlab") {
    ASSERT_TRUE(db::insert_forge_token(db_, {id, host, type, "tok-" + id, std::string(id), {}, {}, {}}));
  }
  // Goes through the two steps in order: origin_accounts gathers the candidates, then
  // choose_origin_account picks a GitLab one. The id or the failure text comes back as one string,
  // so a test compares success and failure in the same way.
  std::string chosen(const std::optional<std::string>& recorded, const std::string& origin) {
    const auto host = remote_account_host(origin).value();
    auto accounts = origin_accounts(*db_.pool, recorded, host, origin);
    if (!accounts) return accounts.error().text();
    // The candidates are moved into the choice, so accounts must not be read after this line.
    auto account = choose_origin_account(std::move(*accounts), ForgeType::gitlab, host);
    return account ? account->id : account.error().text();
  }

  // Declared before db_ because members are destroyed in reverse order: the handle goes first,
  // then the environment whose directory it was opened in.
  testing::TempEnv env_;
  db::DbHandle db_;
};

TEST_F(SiteAccounts, TheLongestPrefixOfTheOriginsPathWins) {
  add("a-root", "corp.example");
  add("b-gitlab", "corp.example/gitlab");
  add("c-deep", "corp.example/gitlab/team");
  add("d-other", "other.example/gitlab");
  // This path is the longest match for team/app, but the account is a GitHub one and chosen() asks
  // for GitLab, so it must lose to "c-deep".
  add("e-hub", "corp.example/gitlab/team/app", "github");
  EXPECT_EQ(chosen(std::nullopt, "https://corp.example/gitlab/team/app.git"), "c-deep");
  // "/gitlab/team" does not cover "/gitlab/group", so the next shorter prefix, "/gitlab", serves.
  EXPECT_EQ(chosen(std::nullopt, "https://corp.example/gitlab/group/app.git"), "b-gitlab");
  EXPECT_EQ(chosen(std::nullopt, "https://corp.example/acme/app.git"), "a-root");
  // The project's account serves unless a longer prefix of the origin has one.
  EXPECT_EQ(chosen("a-root", "https://corp.example/gitlab/group/app.git"), "b-gitlab");
  EXPECT_EQ(chosen("b-gitlab", "https://corp.example/gitlab/group/app.git"), "b-gitlab");
  // A recorded account of another host is passed over, and the choice goes on as if none were
  // recorded.
  EXPECT_EQ(chosen("d-other", "https://corp.example/gitlab/group/app.git"), "b-gitlab");
  EXPECT_EQ(chosen(std::nullopt, "https://other.example/team/app.git"),
            "No account saved for other.example. Add one in Settings > Accounts.");
}

// A company forge whose web API has a port (code.internal:8443) is reached
// over SSH on its host name alone: its account serves the SSH origin unless
// the host itself has a forge account, and forge accounts on several ports
// leave the choice to the user. An https:// origin's port is the API's.
TEST_F(SiteAccounts, AnSshOriginTakesTheAccountOfTheOnePortOfItsHostName) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> accounts;  // id and host, of a GitLab unless the id says
    std::optional<std::string> recorded;
    std::string origin;
    std::string chosen;  // the account, or the start of the failure text
  };
  const std::string none = "No account saved for code.internal. Add one in Settings > Accounts.";
  // Just the start of the message, which is why the loop below compares with starts_with.
  const std::string several =
      "Accounts are saved for code.internal on several ports (code.internal:8443, code.internal:9443), and the SSH "
      "origin does not say which of them serves it, so none is used.";
  const std::vector<std::pair<std::string, std::string>> one_port{{"p-8443", "code.internal:8443"}};
  const std::vector<std::pair<std::string, std::string>> two_ports{{"p-8443", "code.internal:8443"},
                                                                   {"p-9443", "code.internal:9443"}};
  // The rows pin an order for SSH origins: the project's recorded account of that host name, then
  // an account of the host without a port (with or without a site path), then the accounts of a
  // single port. Two accounts on 8443 are still one port, and the one with a site path is taken;
  // 8443 beside 9443 is refused. For https origins the port has to match, even for a recorded
  // account.
  const std::vector<Case> cases{
      {"scp form", one_port, {}, "git@code.internal:acme/widget.git", "p-8443"},
      {"scp form, another user", one_port, {}, "gitlab@code.internal:acme/widget.git", "p-8443"},
      {"scp form, no user", one_port, {}, "code.internal:acme/widget.git", "p-8443"},
      {"ssh with the daemon's port", one_port, {}, "ssh://git@code.internal:22/acme/widget.git", "p-8443"},
      {"host in other letters", {{"p-8443", "Code.Internal:8443"}}, {}, "git@code.internal:acme/widget.git", "p-8443"},
      {"https keeps the port rule", one_port, {}, "https://code.internal/acme/widget.git", none},
      {"https on the account's port", one_port, {}, "https://code.internal:8443/acme/widget.git", "p-8443"},
      {"the host's own account first", {{"p-8443", "code.internal:8443"}, {"q-own", "code.internal"}}, {},
       "git@code.internal:acme/widget.git", "q-own"},
      {"a site path of the host is the host's own",
       {{"p-8443", "code.internal:8443"}, {"q-site", "code.internal/gitlab"}}, {}, "git@code.internal:acme/widget.git",
       "q-site"},
      {"a tracker's account of the host is no forge's", {{"p-8443", "code.internal:8443"}, {"jira", "code.internal"}},
       {}, "git@code.internal:acme/widget.git", "p-8443"},
      {"a tracker on another port", {{"p-8443", "code.internal:8443"}, {"jira", "code.internal:8080"}}, {},
       "git@code.internal:acme/widget.git", "p-8443"},
      {"one port, with a site path", {{"p-8443", "code.internal:8443"}, {"q-8443-site", "code.internal:8443/gitlab"}},
       {}, "git@code.internal:acme/widget.git", "q-8443-site"},
      {"several ports: none", two_ports, {}, "git@code.internal:acme/widget.git", several},
      {"several ports over ssh://", two_ports, {}, "ssh://gitlab@code.internal:2222/acme/widget.git", several},
      {"several ports: the project's own serves", two_ports, "p-9443", "git@code.internal:acme/widget.git", "p-9443"},
      {"the project's own port serves beside the host's",
       {{"p-8443", "code.internal:8443"}, {"q-own", "code.internal"}}, "p-8443", "git@code.internal:acme/widget.git",
       "p-8443"},
      {"several ports over https: that port's", two_ports, {}, "https://code.internal:9443/acme/widget.git", "p-9443"},
      {"the project's port account and an https origin", one_port, "p-8443", "https://code.internal/acme/widget.git",
       none},
      {"another host name", {{"p-8443", "code.internalx:8443"}, {"r-8443", "other.internal:8443"}}, {},
       "git@code.internal:acme/widget.git", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The database lasts for the whole test, so the table is emptied first; otherwise accounts of
    // earlier rows would join the choice and turn one port into several.
    ASSERT_TRUE(db::execute_write(db_, "DELETE FROM forge_tokens", {}));
    // The id "jira" alone decides the account's type, so a row that needs a tracker must use
    // exactly that id.
    for (const auto& [id, host] : c.accounts) add(id, host, id == "jira" ? "jira" : "gitlab");
    EXPECT_TRUE(chosen(c.recorded, c.origin).starts_with(c.chosen)) << chosen(c.recorded, c.origin);
  }
}

// Without a URL there is no path to hold against "/gitlab", so the account is left out both as the
// recorded one and as one of the host.
TEST_F(SiteAccounts, WithoutTheOriginsUrlOnlyTheHostsOwnAccountsServe) {
  add("b-gitlab", "corp.example/gitlab");
  auto accounts = origin_accounts(*db_.pool, std::string("b-gitlab"), "corp.example");
  // Finding no account is not a failure of this step: the read succeeds with both results empty.
  ASSERT_TRUE(accounts);
  EXPECT_FALSE(accounts->recorded);
  EXPECT_TRUE(accounts->of_host.empty());
}

}  // namespace
}  // namespace quaverlin::forge
