// Which wiki backs a project: the git wiki of its origin's repository, with
// the token of its account only when that account belongs to the origin's
// host; clear refusals for what is not a git wiki source.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/forge_tokens.hpp"
#include "db/startup.hpp"
#include "db/projects.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_env.hpp"
#include "wiki/wiki_source.hpp"

namespace quaverlin::wiki {
namespace {

class WikiSource : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::initialize_database(env.data_dir());
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
  }
  std::string project_with_origin(const std::string& name, const std::string& origin) {
    auto repo = quaverlin::testing::RepoBuilder::init(env.root() / name);
    if (!origin.empty()) repo.add_remote("origin", origin);
    auto project = db::insert_project_row(db, db::CreateProject{name, (env.root() / name).string()});
    EXPECT_TRUE(project) << (project ? "" : project.error().display());
    return project ? project->id : std::string();
  }
  void account(const std::string& id, const std::string& host, std::optional<std::string> refresh = std::nullopt,
               const std::string& forge = "github") {
    ASSERT_TRUE(db::insert_forge_token(db, {id, host, forge, "tok-" + id, std::string(id), std::nullopt, refresh}));
  }

  quaverlin::testing::TempEnv env;
  db::DbHandle db;
};

TEST_F(WikiSource, TheOriginsHostAccountGivesItsTokenAnAccountOfAnotherHostNone) {
  const auto project = project_with_origin("widget", "https://github.com/acme/widget.git");
  auto no_account = resolve_wiki_source(db, project, "git");
  ASSERT_FALSE(no_account);
  EXPECT_EQ(no_account.error().text(), "No account saved for github.com. Add one in Settings > Accounts.");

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
  ASSERT_TRUE(db::set_project_forge_token(db, project, "elsewhere"));
  auto foreign = resolve_wiki_source(db, project, "git");
  ASSERT_TRUE(foreign) << foreign.error().display();
  EXPECT_FALSE(std::get<GitWikiSource>(*foreign).token) << "a token never goes to another host than its account's";

  const auto lab = project_with_origin("lab", "https://gitlab.com/acme/lab.git");
  account("gitlab-acct", "gitlab.com", std::string("refresh"));
  auto gitlab = resolve_wiki_source(db, lab, "git");
  ASSERT_TRUE(gitlab) << gitlab.error().display();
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
  account("corp", "code.example.com", std::nullopt, "gitlab");
  auto gitlab = resolve_wiki_source(db, lab, "git");
  ASSERT_TRUE(gitlab) << gitlab.error().display();
  const auto& client = std::get<GitLabWikiClient>(*gitlab);
  EXPECT_EQ(client.host, "code.example.com");
  EXPECT_EQ(client.token, "tok-corp");

  const auto hub = project_with_origin("hub", "https://code.example.org/acme/hub.git");
  account("corp-hub", "code.example.org", std::nullopt, "github");
  auto github = resolve_wiki_source(db, hub, "git");
  ASSERT_TRUE(github) << github.error().display();
  EXPECT_EQ(std::get<GitWikiSource>(*github).host, "code.example.org");
  EXPECT_EQ(std::get<GitWikiSource>(*github).token, "tok-corp-hub");
}

TEST_F(WikiSource, SourcesThatAreNoGitWikiAreRefusedInWords) {
  const auto project = project_with_origin("widget", "https://github.com/acme/widget.git");
  const auto local = project_with_origin("local", "");
  struct Case {
    std::string project;
    std::string source;
    std::string text;
  };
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
    std::ofstream(env.root() / name / ".zorv" / "project.yaml")
        << "issue_tracker:\n  type: " << c.type << "\n  confluence_space_key: ENG\n  taiga_project_id: \"42\"\n";
    auto resolved = resolve_wiki_source(db, project, c.source);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().text(), c.text);
  }
}

}  // namespace
}  // namespace quaverlin::wiki
