// Connecting a project to its tracker: a real database with the project and
// its accounts, a real repository with its origin and configuration file.

#include <gtest/gtest.h>

#include <fstream>

#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "db/startup.hpp"
#include "forge/oauth_refresh.hpp"
#include "http_fetch/http_fetch.hpp"
#include "support/recording_http_server.hpp"
#include "support/recording_https_server.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tracker_connection/connect_issue_tracker.hpp"

namespace quaverlin::tracker_connection {
namespace {

using trackers::IssueTrackerKind;

// Gives each test its own project, reached through the same slot that the code under test reads. A
// test prepares rows with account() and the shared settings with configure(), then connect()
// resolves both anew, so one test can change either and connect again.
class ConnectIssueTracker : public ::testing::Test {
 protected:
  // Setup failures throw because gtest's fatal assertions return from the enclosing function and
  // cannot be used in a constructor; gtest reports the exception as a failure of the test.
  ConnectIssueTracker() {
    testing::isolate_git_configuration();
    auto db = db::initialize_database(temp / "data");
    if (!db) throw std::runtime_error(db.error().display());
    handle = *db;
    // The slot shares the handle that the helpers write through, so rows added later in a test are
    // visible to connect().
    slot.publish(handle);
    auto repo = testing::RepoBuilder::init(temp / "repo");
    // This origin decides the forge host for tests that do not replace it. Its nested group also
    // exercises a project path of more than two parts.
    repo.add_remote("origin", "git@gitlab.example.com:group/sub/app.git");
    auto project = db::insert_project_row(handle, db::CreateProject{"app", (temp / "repo").string()});
    if (!project) throw std::runtime_error(project.error().display());
    project_id = project->id;
  }

  void configure(const std::string& yaml) {
    std::filesystem::create_directories(temp / "repo" / ".zorv");
    // Opening the stream truncates the file, so each call replaces the whole configuration. The
    // temporary stream is closed at the end of the statement, before connect() can read the file.
    std::ofstream(temp / "repo" / ".zorv" / "project.yaml") << yaml;
  }

  // The stored token is "tok-" plus the id, so a client's token tells which account was chosen:
  // "site" gives "tok-site". A refresh token marks a GitLab or Jira account as OAuth, and the type
  // is stored in the letter case given.
  std::string account(const std::string& id, const std::string& host, const std::string& type,
                      std::optional<std::string> username = std::nullopt,
                      std::optional<std::string> refresh = std::nullopt) {
    db::NewForgeToken token{id, host, type, "tok-" + id, std::nullopt, std::move(username), std::move(refresh), std::nullopt};
    if (auto inserted = db::insert_forge_token(handle, token); !inserted) throw std::runtime_error(inserted.error().display());
    return id;
  }

  Result<ConnectedTracker> connect(const AccountRenewals& renewals = default_account_renewals()) {
    return connect_issue_tracker(slot, project_id, renewals);
  }

  // Declared first and so destroyed last: the database handle and the slot let go before the
  // directory holding their files is removed.
  testing::TempDir temp;
  db::DbHandle handle;
  db::DbSlot slot;
  std::string project_id;
};

// GitLab finds its account through the host of origin, while Jira and Trello use the issue-tracker
// account recorded with the project. The Jira account is already recorded when GitLab connects and
// must not influence it.
TEST_F(ConnectIssueTracker, EachKindGetsItsClient) {
  account("gl", "gitlab.example.com", "gitlab", std::nullopt, std::string("refresh"));
  account("jira", "acme.atlassian.net", "jira", std::string("ann@example.com"));
  account("trello", "trello.com", "trello");
  ASSERT_TRUE(db::set_project_issue_tracker_token(handle, project_id, std::string_view("jira")));

  // The type is matched without regard to case: "GitLab" here, "jira" below.
  configure("issue_tracker:\n  type: GitLab\n  use_board_statuses: true\n");
  auto gitlab = connect();
  ASSERT_TRUE(gitlab) << gitlab.error().display();
  EXPECT_EQ(gitlab->kind, IssueTrackerKind::gitlab);
  const auto& gl = std::get<trackers::GitLabIssuesClient>(gitlab->client);
  EXPECT_EQ(gl.base_url, "https://gitlab.example.com/api/v4");
  // The slashes are percent-encoded because GitLab's API takes the whole project path as one path
  // segment.
  EXPECT_EQ(gl.project_path, "group%2Fsub%2Fapp");
  EXPECT_TRUE(gl.use_board_statuses);
  // The configuration says nothing of OAuth; the flag follows from the refresh token stored with
  // the account.
  EXPECT_TRUE(gl.is_oauth);

  configure("issue_tracker:\n  type: jira\n  jira_project_key: PRJ\n");
  auto jira = connect();
  ASSERT_TRUE(jira) << jira.error().display();
  const auto& j = std::get<trackers::JiraClient>(jira->client);
  // Without a refresh token Jira is addressed at the account's own host, with the stored user name
  // as the email. The OAuth form of the address is covered further down.
  EXPECT_EQ(j.base_url, "https://acme.atlassian.net");
  EXPECT_EQ(j.email, "ann@example.com");
  EXPECT_EQ(j.api_token, "tok-jira");
  EXPECT_EQ(j.project_key, "PRJ");

  ASSERT_TRUE(db::set_project_issue_tracker_token(handle, project_id, std::string_view("trello")));
  configure("issue_tracker:\n  type: trello\n  trello_board_id: B1\n");
  auto trello = connect();
  ASSERT_TRUE(trello) << trello.error().display();
  const auto& t = std::get<trackers::TrelloClient>(trello->client);
  EXPECT_EQ(t.api_key, "") << "no stored user name gives an empty key";
  EXPECT_EQ(t.board_id, "B1");
}

// A company forge's host name need not say which forge it is: the kind the
// configuration names decides, the repository comes from origin, and the
// token is that of an account of that forge.
TEST_F(ConnectIssueTracker, AForgeTrackerOnAHostThatSaysNothingOfItsKind) {
  struct Case {
    std::string type;
    std::string base_url;
    std::string token;
  };
  // Both accounts share host and port, so only their type can separate them: "github" must yield
  // tok-code-hub and the /api/v3 root, "gitlab" tok-code-lab and /api/v4. The port stays part of
  // the host in both the account and the address.
  const std::vector<Case> cases{{"github", "https://code.example.com:8443/api/v3", "tok-code-hub"},
                                {"gitlab", "https://code.example.com:8443/api/v4", "tok-code-lab"}};
  testing::run_git(temp / "repo", {"remote", "set-url", "origin", "https://code.example.com:8443/team/app.git"});
  account("code-hub", "code.example.com:8443", "github");
  account("code-lab", "code.example.com:8443", "gitlab");
  for (const auto& c : cases) {
    configure("issue_tracker:\n  type: " + c.type + "\n");
    auto connected = connect();
    ASSERT_TRUE(connected) << c.type << ": " << connected.error().display();
    if (c.type == "github") {
      const auto& gh = std::get<trackers::GitHubIssuesClient>(connected->client);
      EXPECT_EQ(gh.base_url, c.base_url);
      EXPECT_EQ(gh.owner + "/" + gh.repo, "team/app");
      EXPECT_EQ(gh.token, c.token);
    } else {
      EXPECT_EQ(std::get<trackers::GitLabIssuesClient>(connected->client).base_url, c.base_url);
      EXPECT_EQ(std::get<trackers::GitLabIssuesClient>(connected->client).token, c.token);
    }
  }
}

// A GitLab installed under a path of its host: the account saved for that
// path is chosen over the host's own, and the repository is named after it.
TEST_F(ConnectIssueTracker, AGitLabUnderAPathOfItsHostNamesTheRepositoryAfterIt) {
  testing::run_git(temp / "repo", {"remote", "set-url", "origin", "https://corp.example/gitlab/team/app.git"});
  // With this account alone, "gitlab" would count as the first part of the repository path. The
  // longer match takes it as part of the site instead, leaving team/app and moving the API root
  // below /gitlab.
  account("host", "corp.example", "gitlab");
  account("site", "corp.example/gitlab", "gitlab");
  configure("issue_tracker:\n  type: gitlab\n");
  auto connected = connect();
  ASSERT_TRUE(connected) << connected.error().display();
  const auto& gl = std::get<trackers::GitLabIssuesClient>(connected->client);
  EXPECT_EQ(gl.base_url, "https://corp.example/gitlab/api/v4");
  EXPECT_EQ(gl.project_path, "team%2Fapp");
  EXPECT_EQ(gl.token, "tok-site");
}

// As for pull requests, an origin reached through a url.insteadOf rewrite (a
// mirror) is still the forge its configured URL names.
TEST_F(ConnectIssueTracker, ARewrittenOriginIsTheForgeItsConfiguredUrlNames) {
  testing::run_git(temp / "repo", {"remote", "set-url", "origin", "https://code.example.org/team/app.git"});
  // The rewrite covers the complete URL, so git would report an origin on mirror.example with no
  // "team" in its path. No account exists for that host, so using the rewritten URL could not
  // produce the result expected below.
  testing::run_git(temp / "repo",
                   {"config", "url.https://mirror.example/app.git.insteadOf", "https://code.example.org/team/app.git"});
  account("corp", "code.example.org", "github");
  configure("issue_tracker:\n  type: github\n");
  auto connected = connect();
  ASSERT_TRUE(connected) << connected.error().display();
  const auto& gh = std::get<trackers::GitHubIssuesClient>(connected->client);
  EXPECT_EQ(gh.base_url, "https://code.example.org/api/v3");
  EXPECT_EQ(gh.owner + "/" + gh.repo, "team/app");
  EXPECT_EQ(gh.token, "tok-corp");
}

// The account recorded with the project serves only its own host: after
// origin moved elsewhere, its token is never sent there.
TEST_F(ConnectIssueTracker, TheRecordedAccountGoesOnlyToItsOwnHost) {
  account("hub", "github.com", "github");
  // Recorded as the project's forge account while origin is about to point elsewhere; the host
  // comparison has to win over this record.
  ASSERT_TRUE(db::set_project_forge_token(handle, project_id, "hub"));
  testing::run_git(temp / "repo", {"remote", "set-url", "origin", "https://elsewhere.example/team/app.git"});
  configure("issue_tracker:\n  type: github\n");
  auto none = connect();
  // The token is streamed only if a client was built after all, in which case the message names
  // the token that would have been sent.
  ASSERT_FALSE(none) << std::get<trackers::GitHubIssuesClient>(none->client).token;
  EXPECT_EQ(none.error().display(), "No account saved for elsewhere.example. Add one in Settings > Accounts.");
  // The project still records "hub"; an account whose host matches origin is found without
  // changing that record.
  account("own", "elsewhere.example", "github");
  auto own = connect();
  ASSERT_TRUE(own) << own.error().display();
  EXPECT_EQ(std::get<trackers::GitHubIssuesClient>(own->client).token, "tok-own");
}

// A GitHub or GitLab account connected through OAuth is renewed at the
// account service (a stand-in on loopback) before its tracker is used.
TEST_F(ConnectIssueTracker, ADueOAuthTokenOfAForgeTrackerIsRenewedFirst) {
  testing::RecordingHttpServer service([](const testing::RecordedRequest&) {
    return testing::CannedReply{200, R"({"access_token":"renewed","refresh_token":"rotated"})"};
  });
  http_fetch::allow_loopback_http_for_testing(true);
  testing::ScopedEnv env(forge::kAccountServiceUrlVariable, service.origin());
  account("gl", "gitlab.example.com", "gitlab", std::nullopt, std::string("refresh"));
  account("gh", "github.com", "github", std::nullopt, std::string("refresh"));
  // Backdating updated_at is what makes the stored tokens due for renewal. The update has no WHERE
  // clause, so it covers both accounts on each call. The assertion inside leaves only the lambda,
  // not the test.
  const auto make_due = [&] {
    auto conn = handle.pool->acquire();
    ASSERT_TRUE((*conn)->execute("UPDATE forge_tokens SET updated_at = '2020-01-01T00:00:00+00:00'"));
  };
  make_due();
  configure("issue_tracker:\n  type: gitlab\n");
  auto gitlab = connect();
  make_due();
  testing::run_git(temp / "repo", {"remote", "set-url", "origin", "https://github.com/team/app.git"});
  configure("issue_tracker:\n  type: github\n");
  auto github = connect();
  // Switched off before the first assertion on the results, since a failing ASSERT returns at once
  // and would leave the permission on for later tests.
  http_fetch::allow_loopback_http_for_testing(false);

  ASSERT_TRUE(gitlab) << gitlab.error().display();
  EXPECT_EQ(std::get<trackers::GitLabIssuesClient>(gitlab->client).token, "renewed");
  EXPECT_TRUE(std::get<trackers::GitLabIssuesClient>(gitlab->client).is_oauth);
  ASSERT_TRUE(github) << github.error().display();
  EXPECT_EQ(std::get<trackers::GitHubIssuesClient>(github->client).token, "renewed");
  const auto requests = service.requests();
  // The second make_due() made the GitLab token due again as well, yet only two requests arrive: a
  // connection renews just the account it is going to use.
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].target, "/api/oauth/refresh/gitlab");
  EXPECT_EQ(requests[1].target, "/api/oauth/refresh/github");
  // The refresh token in the answer replaces the stored one, so the next renewal presents
  // "rotated" and not the value already used.
  EXPECT_EQ(db::get_forge_token(*handle.pool, "gl").value()->refresh_token, "rotated");
}

// Each replacement callback builds its result from its arguments, so the values in the client show
// which callback ran and what it was given.
TEST_F(ConnectIssueTracker, RenewalsComeFromTheAccountSide) {
  account("jira", "acme.atlassian.net", "jira", std::nullopt, std::string("refresh"));
  account("taiga", "taiga.example.com", "taiga");
  ASSERT_TRUE(db::set_project_issue_tracker_token(handle, project_id, std::string_view("jira")));
  configure("issue_tracker:\n  type: jira\n  jira_project_key: PRJ\n");
  AccountRenewals renewals;
  renewals.oauth_access_token = [](const db::DbHandle&, std::string_view id) -> Result<std::string> {
    return "fresh-" + std::string(id);
  };
  // Receives the renewed access token, not the stored "tok-jira", so renewal has to come before
  // the cloud look-up.
  renewals.atlassian_cloud_id = [](std::string_view token, std::string_view host) -> Result<std::string> {
    return std::string(token) + "@" + std::string(host);
  };
  renewals.taiga_auth_token = [](const db::DbHandle&, std::string_view id) -> Result<std::string> {
    return "taiga-" + std::string(id);
  };
  auto cloud = connect(renewals);
  ASSERT_TRUE(cloud) << cloud.error().display();
  const auto& j = std::get<trackers::JiraClient>(cloud->client);
  EXPECT_TRUE(j.is_oauth);
  EXPECT_EQ(j.api_token, "fresh-jira");
  EXPECT_TRUE(j.base_url.ends_with("/ex/jira/fresh-jira%40acme.atlassian.net"));

  ASSERT_TRUE(db::set_project_issue_tracker_token(handle, project_id, std::string_view("taiga")));
  configure("issue_tracker:\n  type: taiga\n  taiga_project_id: '42'\n");
  auto taiga = connect(renewals);
  ASSERT_TRUE(taiga) << taiga.error().display();
  EXPECT_EQ(std::get<trackers::TaigaClient>(taiga->client).auth_token, "taiga-taiga");
  // With no Taiga callback supplied the connection ends in an error in words; the stored token is
  // not used in its place.
  auto without = connect(AccountRenewals{});
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().text(), "Taiga accounts cannot be used by this build");
}

// The tracker type comes from the shared configuration; an account saved for
// another service is refused in words and its token goes nowhere: no renewal,
// no cloud look-up, no client. The stand-in is the account service, the
// Atlassian gateway and every account's host at once.
TEST_F(ConnectIssueTracker, AnAccountOfAnotherServiceIsRefusedAndSendsNothing) {
  testing::RecordingHttpsServer server([](const testing::RecordedRequest&) {
    return testing::CannedReply{200, R"({"access_token":"renewed","auth_token":"t"})"};
  });
  testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", server.ca_file().string());
  env.set("QUAVERLIN_ATLASSIAN_API_URL", server.origin());
  env.set("QUAVERLIN_LINEAR_API_URL", server.origin());
  env.set(std::string(forge::kAccountServiceUrlVariable), server.origin());
  struct Case {
    std::string account_type;
    std::optional<std::string> refresh;
    std::string yaml;
    std::string text;
  };
  // Both kinds appear in lower case in the message, whatever the case in the account or the
  // configuration: a "Jira" account is reported as a jira account.
  const auto refused = [](const std::string& is, const std::string& wanted) {
    return "The project's issue-tracker account is a " + is + " account, not a " + wanted +
           " one; choose one in Project Properties.";
  };
  // The GitHub account has a refresh token, so a renewal made before the kind check would show up
  // as a request. "bitbucket" is no tracker kind at all and is still named as stored.
  const std::vector<Case> cases{
      {"jira", std::nullopt, "type: linear\n  linear_team_key: ENG", refused("jira", "linear")},
      {"github", std::string("refresh"), "type: jira\n  jira_project_key: PRJ", refused("github", "jira")},
      {"Jira", std::nullopt, "type: trello\n  trello_board_id: B1", refused("jira", "trello")},
      {"linear", std::nullopt, "type: taiga\n  taiga_project_id: '42'", refused("linear", "taiga")},
      {"bitbucket", std::nullopt, "type: Jira\n  jira_project_key: PRJ", refused("bitbucket", "jira")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account_type + " for " + c.yaml);
    const auto id = account("acct" + std::to_string(n++), server.host(), c.account_type, std::string("me@example.com"),
                            c.refresh);
    ASSERT_TRUE(db::set_project_issue_tracker_token(handle, project_id, std::string_view(id)));
    configure("issue_tracker:\n  " + c.yaml + "\n");
    auto connected = connect();
    if (connected) {
      // A non-fatal failure followed by continue lets the remaining cases run, and error() is not
      // read from a result that holds a client.
      ADD_FAILURE() << "a client was built with the token of another service";
      continue;
    }
    EXPECT_EQ(connected.error().code(), error::ErrorCode::invalid_operation);
    EXPECT_EQ(connected.error().text(), c.text);
  }
  // Checked once after the loop, when the record covers all the cases; each stray request is
  // listed by its target.
  for (const auto& request : server.requests()) ADD_FAILURE() << "sent " << request.target;
}

// The checks run from the configured type to the account and then to the tracker's own settings,
// and the first one that fails supplies the error.
TEST_F(ConnectIssueTracker, FailuresInTheirOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> yaml;
    std::optional<std::string> tracker_account;
    error::ErrorCode code;
    std::string text;
  };
  // The Jira cases also leave out jira_project_key, yet the account error is reported, which fixes
  // the order. Only the Linear case has a usable account and so gets as far as its missing team
  // key. GitHub looks for an account by origin's host, hence the forge code.
  const std::vector<Case> cases{
      {"no configuration", std::nullopt, std::nullopt, error::ErrorCode::invalid_operation,
       "No issue tracker configured for this project"},
      {"unknown type", "issue_tracker:\n  type: Gitea\n", std::nullopt, error::ErrorCode::invalid_operation,
       "Unknown issue tracker type: Gitea"},
      {"no account for the origin host", "issue_tracker:\n  type: github\n", std::nullopt, error::ErrorCode::forge,
       "No account saved for gitlab.example.com. Add one in Settings > Accounts."},
      {"no tracker account before a missing key", "issue_tracker:\n  type: jira\n", std::nullopt,
       error::ErrorCode::invalid_operation, "No issue tracker account configured. Set one in Project Properties."},
      {"deleted tracker account", "issue_tracker:\n  type: jira\n", std::string("gone"), error::ErrorCode::not_found,
       "Issue tracker account not found"},
      {"missing Linear key", "issue_tracker:\n  type: linear\n", std::string("lin"), error::ErrorCode::invalid_operation,
       "Linear team key not configured"},
  };
  account("lin", "linear.app", "linear");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, so a case without yaml really has no configuration. The
    // recorded account is likewise set or cleared for every case.
    std::filesystem::remove_all(temp / "repo" / ".zorv");
    if (c.yaml) configure(*c.yaml);
    ASSERT_TRUE(db::set_project_issue_tracker_token(
        handle, project_id, c.tracker_account ? std::optional<std::string_view>(*c.tracker_account) : std::nullopt));
    auto connected = connect();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().code(), c.code);
    EXPECT_EQ(connected.error().text(), c.text);
  }
  // Nothing was published to this slot, so the call has to stop before it can look up the
  // otherwise valid project.
  db::DbSlot empty;
  auto not_ready = connect_issue_tracker(empty, project_id);
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().text(), "Database not initialized");
}

}  // namespace
}  // namespace quaverlin::tracker_connection
