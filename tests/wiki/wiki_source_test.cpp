// Which wiki backs a project: the git wiki of its origin's repository, with
// the token of the account pull requests use; clear refusals for what is not
// a git wiki source.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/forge_tokens.hpp"
#include "db/startup.hpp"
#include "db/projects.hpp"
#include "forge/api_base.hpp"
#include "forge/oauth_refresh.hpp"
#include "http_fetch/http_fetch.hpp"
#include "support/git_http_server.hpp"
#include "support/recording_http_server.hpp"
#include "support/recording_https_server.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_env.hpp"
#include "wiki/git_wiki_mirror.hpp"
#include "wiki/git_wiki_tree.hpp"
#include "wiki/wiki_source.hpp"

namespace quaverlin::wiki {
namespace {

// Gives each test its own database and a root folder in which projects are real git repositories.
// The handle is declared after the environment, so it is released before the environment whose
// data folder it was opened in.
class WikiSource : public ::testing::Test {
 protected:
  // The opening is done here and not in a constructor because ASSERT_TRUE returns from the
  // function it stands in, which a constructor does not allow.
  void SetUp() override {
    auto opened = db::initialize_database(env.data_dir());
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
  }
  // Creates the repository and its project row together and returns the row's id. The name is also
  // the folder below the root, so a test that makes several projects needs a different name for
  // each.
  std::string project_with_origin(const std::string& name, const std::string& origin) {
    auto repo = quaverlin::testing::RepoBuilder::init(env.root() / name);
    if (!origin.empty()) repo.add_remote("origin", origin);
    auto project = db::insert_project_row(db, db::CreateProject{name, (env.root() / name).string()});
    // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value. On
    // failure the caller gets an empty id and the test goes on, already marked as failed.
    EXPECT_TRUE(project) << (project ? "" : project.error().display());
    return project ? project->id : std::string();
  }
  // The token is "tok-" plus the id, so an expected token tells which account was picked; the id
  // serves as the label too. Passing a refresh token makes the account an OAuth one. A failed
  // ASSERT here leaves this helper, not the calling test.
  void account(const std::string& id, const std::string& host, std::optional<std::string> refresh = std::nullopt,
               const std::string& forge = "github") {
    ASSERT_TRUE(db::insert_forge_token(db, {id, host, forge, "tok-" + id, std::string(id), std::nullopt, refresh}));
  }

  quaverlin::testing::TempEnv env;
  db::DbHandle db;
};

TEST_F(WikiSource, TheOriginsHostAccountGivesItsTokenNeverAnotherHosts) {
  const auto project = project_with_origin("widget", "https://github.com/acme/widget.git");
  auto no_account = resolve_wiki_source(db, project, "git");
  ASSERT_FALSE(no_account);
  EXPECT_EQ(no_account.error().text(), "No account saved for github.com. Add one in Settings > Accounts.");

  // The accounts are inserted in reverse order of their labels, so getting a-acct below shows that
  // the label decides and not the order of insertion.
  account("b-acct", "github.com");
  account("a-acct", "github.com");
  auto found = resolve_wiki_source(db, project, "");
  ASSERT_TRUE(found) << found.error().display();
  const auto& git = std::get<GitWikiSource>(*found);
  EXPECT_EQ(git.host, "github.com");
  EXPECT_EQ(git.owner, "acme");
  EXPECT_EQ(git.repo, "widget");
  EXPECT_EQ(git.token, "tok-a-acct") << "the first account by label";

  account("elsewhere", "git.example.com");
  // The project now names an account explicitly, but that account belongs to git.example.com while
  // the origin is on github.com. The choice is passed over and the lookup by host runs as before,
  // so tok-elsewhere is not handed to github.com.
  ASSERT_TRUE(db::set_project_forge_token(db, project, "elsewhere"));
  auto foreign = resolve_wiki_source(db, project, "git");
  ASSERT_TRUE(foreign) << foreign.error().display();
  EXPECT_EQ(std::get<GitWikiSource>(*foreign).token, "tok-a-acct")
      << "an account of another host gives way to the origin host's own";

  const auto lab = project_with_origin("lab", "https://gitlab.com/acme/lab.git");
  account("gitlab-acct", "gitlab.com", std::string("refresh"), "gitlab");
  auto gitlab = resolve_wiki_source(db, lab, "git");
  ASSERT_TRUE(gitlab) << gitlab.error().display();
  // The kind of forge decides which alternative the variant holds: a GitLab origin gives an API
  // client, a GitHub one a git source. std::get throws when the other alternative is there, which
  // fails the test as well.
  const auto& client = std::get<GitLabWikiClient>(*gitlab);
  EXPECT_EQ(client.token, "tok-gitlab-acct");
  EXPECT_TRUE(client.is_oauth);
}

// A company forge whose host name says nothing is known, as for pull
// requests, from the account saved for its host.
TEST_F(WikiSource, ACompanyForgeIsKnownFromTheAccountOfItsHost) {
  const auto lab = project_with_origin("lab", "git@code.example.com:acme/lab.git");
  auto unknown = resolve_wiki_source(db, lab, "git");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "No hosting provider detected for this project.");
  // Nothing but this account changes between the two calls, so the forge type stored with it is
  // what turns the refusal above into a GitLab client.
  account("corp", "code.example.com", std::nullopt, "gitlab");
  auto gitlab = resolve_wiki_source(db, lab, "git");
  ASSERT_TRUE(gitlab) << gitlab.error().display();
  const auto& client = std::get<GitLabWikiClient>(*gitlab);
  EXPECT_EQ(client.host, "code.example.com");
  EXPECT_EQ(client.token, "tok-corp");

  // Over SSH the origin names no web port: the account's site gives it, and
  // the path the forge is served under, as its merge requests are reached.
  const auto ported = project_with_origin("ported", "ssh://git@lab.example.com:2222/acme/lab.git");
  account("ported-acct", "lab.example.com:8443", std::nullopt, "gitlab");
  auto on_port = resolve_wiki_source(db, ported, "git");
  ASSERT_TRUE(on_port) << on_port.error().display();
  EXPECT_EQ(std::get<GitLabWikiClient>(*on_port).host, "lab.example.com:8443");
  EXPECT_EQ(std::get<GitLabWikiClient>(*on_port).token, "tok-ported-acct");
  // The origin's path has three parts, gitlab/acme/lab. The account's host claims the first of
  // them, which moves into the client's host and leaves acme as the owner; without that the owner
  // would read gitlab/acme.
  const auto under = project_with_origin("under", "https://dev.example.com/gitlab/acme/lab.git");
  account("under-acct", "dev.example.com/gitlab", std::nullopt, "gitlab");
  auto under_path = resolve_wiki_source(db, under, "git");
  ASSERT_TRUE(under_path) << under_path.error().display();
  EXPECT_EQ(std::get<GitLabWikiClient>(*under_path).host, "dev.example.com/gitlab");
  EXPECT_EQ(std::get<GitLabWikiClient>(*under_path).owner, "acme");

  const auto hub = project_with_origin("hub", "https://code.example.org/acme/hub.git");
  account("corp-hub", "code.example.org", std::nullopt, "github");
  auto github = resolve_wiki_source(db, hub, "git");
  ASSERT_TRUE(github) << github.error().display();
  EXPECT_EQ(std::get<GitWikiSource>(*github).host, "code.example.org");
  EXPECT_EQ(std::get<GitWikiSource>(*github).token, "tok-corp-hub");
}

// The origin's forge, host and account are those pull requests use: the
// URL as configured through a rewrite, the configured forge over the host's
// name, an account of that forge only, and no self-hosted Bitbucket.
TEST_F(WikiSource, TheOriginIsResolvedAsForPullRequests) {
  struct Account {
    std::string id;
    std::string host;
    std::string forge;
  };
  struct Case {
    std::string name;
    std::string origin;
    std::string rewritten_to;  // a url.<base>.insteadOf base for the origin, or ""
    std::string forge_type;    // git.forge_type, or ""
    std::vector<Account> accounts;
    std::string host;  // of the wiki, or "" when it is refused
    // Holds the expected token when a host is given, and otherwise the start of the expected error
    // text.
    std::string token_or_error;
  };
  // In the first row git itself would report the mirror's URL, yet the account of code.example.org
  // has to be found. In the second the host name suggests GitLab and the configured type overrules
  // it. In the third the host has an account, but of a forge other than the configured one, so it
  // counts as none.
  const std::vector<Case> cases{
      {"rewritten", "https://code.example.org/acme/hub.git", "https://mirror.example/hub.git", "",
       {{"hub", "code.example.org", "github"}}, "code.example.org", "tok-hub"},
      {"configured forge", "https://gitlab-legacy.example/acme/app.git", "", "github",
       {{"legacy", "gitlab-legacy.example", "github"}}, "gitlab-legacy.example", "tok-legacy"},
      {"account of another forge", "https://code.example.net/acme/lab.git", "", "gitlab",
       {{"hub-only", "code.example.net", "github"}}, "",
       "No account saved for code.example.net. Add one in Settings > Accounts."},
      {"self-hosted Bitbucket", "https://bitbucket.example.net/team/tool.git", "", "",
       {{"dc", "bitbucket.example.net", "bitbucket"}}, "",
       "bitbucket.example.net is a self-hosted Bitbucket (Server or Data Center), which is not supported"},
      // The public forges' SSH daemons on port 443 are their forge's.
      {"Bitbucket Cloud over SSH on 443", "ssh://git@altssh.bitbucket.org:443/team/tool.git", "", "",
       {{"cloud", "bitbucket.org", "bitbucket"}}, "bitbucket.org", "tok-cloud"},
      {"GitHub over SSH on 443", "ssh://git@ssh.github.com:443/acme/hub.git", "", "",
       {{"public", "github.com", "github"}}, "github.com", "tok-public"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's position gives the folder name, p-0 for the first, because the titles contain
    // spaces. The subtraction works since c is a reference into the vector; a copy would have an
    // unrelated address.
    const std::string name = "p-" + std::to_string(&c - cases.data());
    const auto project = project_with_origin(name, c.origin);
    // Git replaces a URL that starts with the insteadOf value by the base in the key, so the whole
    // origin is swapped for the mirror's address when git resolves the remote.
    if (!c.rewritten_to.empty()) {
      quaverlin::testing::RepoBuilder::open(env.root() / name)
          .set_config("url." + c.rewritten_to + ".insteadOf", c.origin);
    }
    if (!c.forge_type.empty()) {
      std::filesystem::create_directories(env.root() / name / ".zorv");
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before the project is resolved.
      std::ofstream(env.root() / name / ".zorv" / "project.yaml") << "git:\n  forge_type: " << c.forge_type << "\n";
    }
    // Accounts pile up in the one database while the rows run. Each row therefore uses a host and
    // an id of its own, or an earlier account could answer for a later row.
    for (const auto& a : c.accounts) account(a.id, a.host, std::nullopt, a.forge);
    auto resolved = resolve_wiki_source(db, project, "git");
    if (c.host.empty()) {
      // The error is read only after the check that there is one. The match is on the start of the
      // text, so the Bitbucket row need not repeat the whole sentence.
      EXPECT_TRUE(!resolved && resolved.error().text().starts_with(c.token_or_error))
          << (resolved ? "resolved" : resolved.error().text());
      continue;
    }
    // Reports the failure and goes on with the next row, where std::get on the wrong alternative
    // would throw and end the test.
    if (!resolved || !std::holds_alternative<GitWikiSource>(*resolved)) {
      ADD_FAILURE() << (resolved ? "not a git wiki" : resolved.error().display());
      continue;
    }
    const auto& git = std::get<GitWikiSource>(*resolved);
    EXPECT_EQ(git.host, c.host);
    EXPECT_EQ(git.token, c.token_or_error);
  }
}

// A company GitHub served under a path of its host, or whose API has a port
// an SSH origin does not carry: the wiki is the repository's own (its owner
// and name read below that path), looked up and cloned on the account's site
// with the account's token, and mirrored under the host, owner and name. The
// forge's git server and API are stand-ins on loopback.
TEST_F(WikiSource, ACompanyGitHubsWikiIsReadOnTheAccountsSite) {
  quaverlin::testing::isolate_git_configuration();
  auto pages = quaverlin::testing::RepoBuilder::init(env.root() / "pages", "master");
  pages.write("Home.md", "Welcome\n");
  pages.commit("home");
  const auto served = env.root() / "served";
  // The same pages are served at two places, matching the clone_path of the two rows below: one
  // under the "ghe" prefix and one at the top of the server.
  for (const std::string wiki : {"ghe/acme/app.wiki.git", "acme/tool.wiki.git"}) {
    std::filesystem::create_directories((served / wiki).parent_path());
    quaverlin::testing::run_git(env.root(), {"clone", "-q", "--bare", "--", (env.root() / "pages").string(),
                                             (served / wiki).string()});
  }
  // The password asked for is the token that account("corp", ...) stores, so a clone that succeeds
  // has sent that account's token.
  quaverlin::testing::GitHttpServer git{
      {.project_root = served, .required = quaverlin::testing::BasicCredentials{"x", "tok-corp"}}};
  quaverlin::testing::RecordingHttpServer api([](const quaverlin::testing::RecordedRequest&) {
    return quaverlin::testing::CannedReply{200, R"({"has_wiki":true})"};
  });
  // Sets both overrides and clears them on leaving the scope, also when an ASSERT returns early,
  // so that other tests are not sent to servers that are gone. Copying is ruled out because a
  // copy's destructor would clear them too soon.
  struct StandIns {
    StandIns(const std::string& git_origin, const std::string& api_origin) {
      EXPECT_TRUE(set_wiki_git_origin_for_testing(git_origin));
      EXPECT_TRUE(forge::set_api_origin_for_testing(api_origin));
    }
    StandIns(const StandIns&) = delete;
    StandIns& operator=(const StandIns&) = delete;
    ~StandIns() {
      set_wiki_git_origin_for_testing("");
      forge::set_api_origin_for_testing("");
    }
  };
  const std::string site = fmt::format("127.0.0.1:{}", git.port());
  struct Case {
    std::string name;
    std::string origin;
    std::string account_host;
    std::string repo;
    std::string wiki_host;
    std::string clone_path;  // of the wiki's clone URL and of the API's lookup
    std::string api_path;
  };
  // In the first row "/ghe" comes before the owner in the clone path and before "/api/v3" in the
  // lookup. In the second the origin's port 2222 is given up for the account's site, and the paths
  // have no prefix.
  const std::vector<Case> cases{
      {"under a path", "https://" + site + "/ghe/acme/app.git", site + "/ghe", "app", site + "/ghe",
       "/ghe/acme/app.wiki.git", "/ghe/api/v3/repos/acme/app"},
      {"SSH origin, API on a port", "ssh://git@127.0.0.1:2222/acme/tool.git", site, "tool", site,
       "/acme/tool.wiki.git", "/api/v3/repos/acme/tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "corp-" + std::to_string(&c - cases.data());
    const auto project = project_with_origin(name, c.origin);
    // Both rows use the same id, so the row is deleted at the end of the loop. Otherwise the
    // second insert would meet the first account, whose host differs only by its path.
    account("corp", c.account_host);
    auto resolved = resolve_wiki_source(db, project, "git");
    ASSERT_TRUE(resolved) << resolved.error().display();
    ASSERT_TRUE(std::holds_alternative<GitWikiSource>(*resolved));
    const auto& wiki = std::get<GitWikiSource>(*resolved);
    EXPECT_EQ(wiki.owner, "acme");
    EXPECT_EQ(wiki.repo, c.repo);
    EXPECT_EQ(wiki.token, "tok-corp");
    EXPECT_EQ(wiki.host, c.wiki_host);
    EXPECT_EQ(wiki_clone_url(wiki), "https://" + site + c.clone_path);
    {
      // The overrides are limited to the clone and the read. Resolving above runs without them, so
      // the host and clone URL it gives are the ones real use would see.
      const StandIns stand_ins(fmt::format("http://127.0.0.1:{}", git.port()), api.origin());
      auto mirror = ensure_wiki_clone(wiki);
      ASSERT_TRUE(mirror) << mirror.error().display();
      // The folder is built from the host and port alone: in the first row wiki.host ends in
      // "/ghe", but the mirror's path does not contain it.
      EXPECT_EQ(*mirror, env.cache_home() / "quaverlin" / "wikis" / site / "acme" / (c.repo + ".git"));
      EXPECT_TRUE(read_git_wiki_page(*mirror, "Home"));
    }
    // back() on an empty list is undefined, hence the ASSERT first. The servers live through both
    // rows, so the last request is the one that belongs to this row.
    ASSERT_FALSE(api.requests().empty());
    EXPECT_EQ(api.requests().back().target, c.api_path);
    EXPECT_EQ(api.requests().back().headers.at("authorization"), "Bearer tok-corp");
    ASSERT_FALSE(git.requests().empty());
    EXPECT_TRUE(git.requests().back().target.starts_with(c.clone_path)) << git.requests().back().target;
    ASSERT_TRUE(db::delete_forge_token_row(db, "corp"));
  }
}

// An OAuth account's token is renewed at the account service (a stand-in on
// loopback) before the wiki is read with it, as before a pull request.
TEST_F(WikiSource, ADueOAuthTokenIsRenewedFirst) {
  quaverlin::testing::RecordingHttpServer service([](const quaverlin::testing::RecordedRequest&) {
    return quaverlin::testing::CannedReply{200, R"({"access_token":"renewed","refresh_token":"rotated"})"};
  });
  http_fetch::allow_loopback_http_for_testing(true);
  quaverlin::testing::ScopedEnv service_url(forge::kAccountServiceUrlVariable, service.origin());
  const auto project = project_with_origin("widget", "https://github.com/acme/widget.git");
  account("hub", "github.com", std::string("refresh"));
  {
    // Backdates the account so that its token counts as due. The inner scope gives up the
    // connection before the resolver needs the database.
    auto conn = db.pool->acquire();
    ASSERT_TRUE((*conn)->execute("UPDATE forge_tokens SET updated_at = '2020-01-01T00:00:00+00:00'"));
  }
  auto resolved = resolve_wiki_source(db, project, "git");
  http_fetch::allow_loopback_http_for_testing(false);
  ASSERT_TRUE(resolved) << resolved.error().display();
  // The token comes from the service's answer and not from the stored "tok-hub", and a single
  // request shows the renewal was made once.
  EXPECT_EQ(std::get<GitWikiSource>(*resolved).token, "renewed");
  EXPECT_EQ(service.requests().size(), 1U);
}

TEST_F(WikiSource, SourcesThatAreNoGitWikiAreRefusedInWords) {
  const auto project = project_with_origin("widget", "https://github.com/acme/widget.git");
  const auto local = project_with_origin("local", "");
  struct Case {
    std::string project;
    std::string source;
    std::string text;
  };
  // The order of the checks shows here: an unknown project is reported even when the source is
  // unknown too. Source names are matched exactly, so "Git" is refused although "git" is valid.
  for (const auto& c : std::vector<Case>{
           {project, "Git", "Unknown wiki source: 'Git'. Use 'git', 'confluence', or 'taiga'."},
           {"no-such-project", "bogus", "Project not found: no-such-project"},
           {local, "git", "No hosting provider detected for this project."},
           {project, "confluence", "Confluence requires a Jira issue tracker configuration."},
           {project, "taiga", "Taiga wiki requires a Taiga issue tracker configuration."},
       }) {
    auto resolved = resolve_wiki_source(db, c.project, c.source);
    ASSERT_FALSE(resolved) << c.source;
    EXPECT_EQ(resolved.error().text(), c.text);
  }
}

// The tracker type is read as the tracker connection reads it, in any
// letter case: past that check the tracker's account is what is missing.
TEST_F(WikiSource, TheTrackerTypeIsReadInAnyLetterCase) {
  const std::string no_account = "No issue tracker account configured. Set one in Project Properties.";
  struct Case {
    std::string type;
    std::string source;
    std::string text;
  };
  int n = 0;
  // The first three rows reach the account lookup, which proves the type check let them through.
  // The last two pair a known tracker with the other tracker's wiki and have to stop at the type
  // check.
  for (const auto& c : std::vector<Case>{
           {"Jira", "confluence", no_account},
           {"JIRA", "confluence", no_account},
           {"Taiga", "taiga", no_account},
           {"Taiga", "confluence", "Confluence requires a Jira issue tracker configuration."},
           {"Jira", "taiga", "Taiga wiki requires a Taiga issue tracker configuration."},
       }) {
    SCOPED_TRACE(c.type + " " + c.source);
    const std::string name = "tracked" + std::to_string(n++);
    const auto project = project_with_origin(name, "");
    std::filesystem::create_directories(env.root() / name / ".zorv");
    // Both the Confluence key and the Taiga id are written whatever the type, so a missing setting
    // can't be the cause of a refusal.
    std::ofstream(env.root() / name / ".zorv" / "project.yaml")
        << "issue_tracker:\n  type: " << c.type << "\n  confluence_space_key: ENG\n  taiga_project_id: \"42\"\n";
    auto resolved = resolve_wiki_source(db, project, c.source);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().text(), c.text);
  }
}

// A tracker-side wiki takes the project's tracker account only when it is an
// account of that tracker's service: another service's token goes nowhere
// (the stand-in is the account service, the Atlassian gateway and the
// account's host at once).
TEST_F(WikiSource, ATrackerWikiRefusesAnAccountOfAnotherService) {
  quaverlin::testing::RecordingHttpsServer server([](const quaverlin::testing::RecordedRequest&) {
    // The answer would do for a token renewal and for a login alike. A request sent by mistake
    // would thus succeed and show up below, and not hide behind a failed call.
    return quaverlin::testing::CannedReply{200, R"({"access_token":"renewed","auth_token":"t"})"};
  });
  quaverlin::testing::ScopedEnv scoped;
  scoped.set("SSL_CERT_FILE", server.ca_file().string());
  scoped.set("QUAVERLIN_ATLASSIAN_API_URL", server.origin());
  scoped.set(forge::kAccountServiceUrlVariable, server.origin());
  struct Case {
    std::string type;
    std::string source;
    std::string account_type;
    std::optional<std::string> refresh;
    std::string text;
  };
  int n = 0;
  // The first account has a refresh token, so the refusal also has to hold for an OAuth account,
  // one whose token could be renewed. The second writes the type as "Jira" and still expects
  // "jira" in the message.
  for (const auto& c : std::vector<Case>{
           {"jira", "confluence", "github", std::string("refresh"),
            "The project's issue-tracker account is a github account, not a jira one; choose one in Project "
            "Properties."},
           {"Jira", "confluence", "trello", std::nullopt,
            "The project's issue-tracker account is a trello account, not a jira one; choose one in Project "
            "Properties."},
           {"taiga", "taiga", "jira", std::nullopt,
            "The project's issue-tracker account is a jira account, not a taiga one; choose one in Project "
            "Properties."},
       }) {
    SCOPED_TRACE(c.account_type + " for " + c.source);
    const std::string name = "foreign" + std::to_string(n++);
    const auto project = project_with_origin(name, "");
    std::filesystem::create_directories(env.root() / name / ".zorv");
    std::ofstream(env.root() / name / ".zorv" / "project.yaml")
        << "issue_tracker:\n  type: " << c.type << "\n  confluence_space_key: ENG\n  taiga_project_id: \"42\"\n";
    account(name, server.host(), c.refresh, c.account_type);
    ASSERT_TRUE(db::set_project_issue_tracker_token(db, project, std::string_view(name)));
    auto resolved = resolve_wiki_source(db, project, c.source);
    if (resolved) {
      ADD_FAILURE() << "a wiki client was built with the token of another service";
      continue;
    }
    EXPECT_EQ(resolved.error().code(), error::ErrorCode::invalid_operation);
    EXPECT_EQ(resolved.error().text(), c.text);
  }
  // Checks the whole loop at once: every request the server saw is a failure and is named by its
  // target. The right error text alone would not show that no token had been sent before the
  // refusal.
  for (const auto& request : server.requests()) ADD_FAILURE() << "sent " << request.target;
}

}  // namespace
}  // namespace quaverlin::wiki
