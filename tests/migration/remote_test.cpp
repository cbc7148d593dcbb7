// The account the migration offers origin, and pushing an already migrated
// session's refs there: what goes and what stays on this device.
#include "migration/remote.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "db/startup.hpp"
#include "environment/repository.hpp"
#include "forge/oauth_refresh.hpp"
#include "http_fetch/http_fetch.hpp"
#include "support/recording_http_server.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::migration::testing {
namespace {

using quaverlin::testing::RepoBuilder;
using quaverlin::testing::run_git;

// Every ref of the session goes but a drop's record of the tip it took a
// line back from, which is this device's alone.
TEST(PushSessionRefsToOrigin, SendsTheSessionsRefsButWhatADropKeepsHere) {
  quaverlin::testing::TempDir temp;
  auto work = RepoBuilder::init(temp / "work");
  const std::string base = work.commit_file("a.txt", "a\n", "base");
  const std::string tip = work.commit_file("b.txt", "b\n", "checkpoint");
  RepoBuilder::init_bare(temp / "origin.git");
  run_git(temp.path(), {"clone", "--quiet", "--bare", "--", work.path().string(), (temp / "bare.git").string()});
  const auto bare = temp / "bare.git";
  run_git(bare, {"remote", "set-url", "origin", (temp / "origin.git").string()});
  const std::string sid = "c9h64rg000g00";
  const std::string prefix = "refs/quaverlin/sessions/" + sid + "/";
  run_git(bare, {"update-ref", prefix + "meta", base});
  run_git(bare, {"update-ref", prefix + "lines/" + sid, base});
  run_git(bare, {"update-ref", prefix + "dropped/" + sid + "/" + tip, tip});

  auto repo = environment::open_repository(bare);
  ASSERT_TRUE(repo);
  auto pushed = push_session_refs_to_origin(repo->get(), sid, GitProviderAuth{});
  ASSERT_TRUE(pushed) << pushed.error().text();
  EXPECT_EQ(*pushed, 2u);
  EXPECT_EQ(run_git(temp / "origin.git", {"for-each-ref", "--format=%(refname)", prefix}),
            prefix + "lines/" + sid + "\n" + prefix + "meta\n");
}

// The account of origin's host as accounts are saved for it (any SSH user,
// no SSH port), in the credentials every other push uses, its OAuth token
// renewed (at a stand-in of the account service) when due.
TEST(LookupGitProviderAuth, FindsTheAccountOfOriginsHostWithItsTokenFresh) {
  quaverlin::testing::TempDir temp;
  auto db = db::initialize_database(temp / "data");
  ASSERT_TRUE(db) << db.error().display();
  quaverlin::testing::RecordingHttpServer service([](const quaverlin::testing::RecordedRequest&) {
    return quaverlin::testing::CannedReply{200, R"({"access_token":"renewed","refresh_token":"rotated"})"};
  });
  http_fetch::allow_loopback_http_for_testing(true);
  quaverlin::testing::ScopedEnv service_url(forge::kAccountServiceUrlVariable, service.origin());
  for (const db::NewForgeToken& account : std::vector<db::NewForgeToken>{
           {"forgejo", "code.example", "github", "tok-forgejo", {}, {}, {}, {}},
           {"deploy", "scp.example", "gitlab", "tok-deploy", {}, {}, {}, {}},
           {"cloud", "bitbucket.org", "bitbucket", "tok-cloud", {}, std::string("ann"), std::string("r1"), {}},
           {"due", "due.example", "github", "tok-due", {}, {}, std::string("r2"), {}},
           {"corp", "corp.example", "gitlab", "tok-corp", {}, {}, {}, {}},
           {"site", "corp.example/gitlab", "gitlab", "tok-site", {}, {}, {}, {}}}) {
    ASSERT_TRUE(db::insert_forge_token(*db, account));
  }
  {
    auto conn = db->pool->acquire();
    ASSERT_TRUE(
        (*conn)->execute("UPDATE forge_tokens SET updated_at = '2020-01-01T00:00:00+00:00' WHERE id = 'due'"));
  }
  struct Case {
    std::string origin;
    environment::GitCredentials credentials;
  };
  const std::vector<Case> cases{
      {"ssh://forgejo@code.example:2222/team/app.git", {"code.example", "tok-forgejo", false}},
      {"deploy@scp.example:team/app", {"scp.example", "tok-deploy", false}},
      {"https://bitbucket.org/team/app.git", {"bitbucket.org", "tok-cloud", true}},
      {"https://due.example/team/app.git", {"due.example", "renewed", false}},
      // A GitLab served under a path of its host: its site's account below
      // that path, the host's own elsewhere.
      {"https://corp.example/gitlab/team/app.git", {"corp.example/gitlab", "tok-site", false}},
      {"https://corp.example/team/app.git", {"corp.example", "tok-corp", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const auto bare = temp / ("bare-" + std::to_string(&c - cases.data()) + ".git");
    RepoBuilder::init_bare(bare);
    run_git(bare, {"remote", "add", "origin", c.origin});
    auto auth = lookup_git_provider_auth(*db->pool, bare, std::nullopt);
    if (!auth || !*auth) {
      ADD_FAILURE() << (auth ? "no account" : auth.error().text());
      continue;
    }
    EXPECT_EQ((*auth)->credentials.host, c.credentials.host);
    EXPECT_EQ((*auth)->credentials.token, c.credentials.token);
    EXPECT_EQ((*auth)->credentials.bitbucket_oauth, c.credentials.bitbucket_oauth);
  }
  http_fetch::allow_loopback_http_for_testing(false);
}

// Two accounts on one company host: the project's recorded account and the
// forge its configuration names decide, as for every other exchange with
// origin; without a project row, the host's accounts alone.
TEST(LookupGitProviderAuth, TakesTheProjectsRecordedAccountAndConfiguredForge) {
  quaverlin::testing::TempDir temp;
  auto db = db::initialize_database(temp / "data");
  ASSERT_TRUE(db) << db.error().display();
  for (const db::NewForgeToken& account : std::vector<db::NewForgeToken>{
           {"a-bot", "git.acme.zorv", "gitlab", "tA", std::string("A-bot"), {}, {}, {}},
           {"b-me", "git.acme.zorv", "gitlab", "tB", std::string("B-me"), {}, {}, {}},
           {"hub", "git.move.zorv", "github", "tH", std::string("hub"), {}, {}, {}},
           {"lab", "git.move.zorv", "gitlab", "tL", std::string("lab"), {}, {}, {}}}) {
    ASSERT_TRUE(db::insert_forge_token(*db, account));
  }
  struct Case {
    std::string name;
    std::string host;
    std::optional<std::string> recorded;  // the project's account
    std::string forge_type;               // git.forge_type, or ""
    bool has_row;
    std::string token;  // or "" for none
  };
  const std::vector<Case> cases{
      {"recorded account", "git.acme.zorv", "b-me", "", true, "tB"},
      {"configured forge", "git.move.zorv", std::nullopt, "gitlab", true, "tL"},
      {"no project row", "git.acme.zorv", "b-me", "", false, "tA"},
      {"no project row, forges disagree", "git.move.zorv", std::nullopt, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(&c - cases.data());
    const auto bare = temp / ("bare-" + n + ".git");
    RepoBuilder::init_bare(bare);
    run_git(bare, {"remote", "add", "origin", "https://" + c.host + "/team/app.git"});
    const auto folder = temp / ("project-" + n);
    RepoBuilder::init(folder);
    if (!c.forge_type.empty()) {
      std::filesystem::create_directories(folder / ".zorv");
      std::ofstream(folder / ".zorv" / "project.yaml") << "git:\n  forge_type: " << c.forge_type << "\n";
    }
    std::optional<std::string> project_id = "missing-" + n;
    if (c.has_row) {
      auto project = db::insert_project_row(*db, db::CreateProject{"app-" + n, folder.string()});
      ASSERT_TRUE(project) << project.error().display();
      project_id = project->id;
      ASSERT_TRUE(db->pool->execute("UPDATE projects SET forge_token_id = ? WHERE id = ?",
                                    {c.recorded, project->id}));
    }
    auto auth = lookup_git_provider_auth(*db->pool, bare, project_id);
    ASSERT_TRUE(auth) << auth.error().display();
    if (c.token.empty()) {
      EXPECT_FALSE(*auth);
      continue;
    }
    ASSERT_TRUE(*auth);
    EXPECT_EQ((*auth)->credentials.token, c.token);
    EXPECT_EQ((*auth)->credentials.host, c.host);
  }
}

}  // namespace
}  // namespace quaverlin::migration::testing
