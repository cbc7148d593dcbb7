// The project rows over the web remote: create, update, delete and the
// issue-tracker account, with the events each change announces.

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "db/forge_tokens.hpp"
#include "db/project_tables.hpp"
#include "project_commands/project_remote_fixture.hpp"

namespace quaverlin::project_commands {
namespace {

using web_remote::json_string;

// Builds one step of the script that fx.run plays. The command is quoted here, but params is
// spliced in as it stands, so it must already be valid JSON. No comma is added at the end, which
// leaves joining the steps to the caller.
std::string request(const std::string& command, const std::string& params) {
  return R"({"op":"request","conn":"a","command":)" + json_string(command) + R"(,"params":)" + params + "}";
}

TEST(ProjectRows, CreateTakesTheFoldersWebAppFlagStoresClonedAndStartsWithTheEnvPattern) {
  ProjectRemote fx;
  auto folder = testing::RepoBuilder::init(fx.root() / "site");
  // The committed file says true while the request below says false, so the flag read back shows
  // which of the two wins.
  folder.commit_file(".zorv/project.yaml", "version: 1\nweb_app: true\n", "config");
  const std::string project = R"({"name":"site","path":)" + json_string(folder.path().string()) +
                              R"(,"web_app":false,"source":"local","clone_url":"https://example.com/acme/site.git"})";
  auto results = fx.run(request("create_project", R"({"project":)" + project + "}") +
                        R"(,{"op":"await_event","conn":"a","event":"projects:created"})")
                     .as_array();
  // Entry 0 comes before the first step, so the create reply is at 1 and the awaited event at 2.
  const auto* created = results.at(1).find("result");
  ASSERT_NE(created, nullptr) << text(results.at(1));
  EXPECT_TRUE(created->find("web_app")->as_bool());
  // The request said "local", but it also carried a clone_url, and the stored source follows that.
  EXPECT_EQ(created->find("source")->as_string(), "cloned");
  EXPECT_EQ(text(*results.at(2).find("payload")), text(*created));
  const std::string id = created->find("id")->as_string();
  auto db = fx.state().db().get().value();
  // Read from the table itself, since the pattern is a row of its own. Exactly one is expected for
  // a new project.
  auto patterns = db.pool->fetch_all("SELECT pattern FROM project_copy_patterns WHERE project_id = ?", {id},
                                     [](db::Row& r) { return r.text("pattern"); });
  ASSERT_TRUE(patterns);
  EXPECT_EQ(*patterns, (std::vector<std::string>{".env"}));
  // Git answers with a path and a newline. The last character is cut off below, and the rest is
  // joined to the folder because git may answer relative to it.
  const std::string exclude = folder.git({"rev-parse", "--git-path", "info/exclude"});
  std::ifstream in(folder.path() / exclude.substr(0, exclude.size() - 1));
  const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(lines.find(".zorv/logs/\n"), std::string::npos) << lines;
}

TEST(ProjectRows, UpdatePatchesDeleteTwiceAndTheTrackerAccount) {
  ProjectRemote fx;
  auto db = fx.state().db().get().value();
  db::CreateProject row{"app", (fx.root() / "app").string(), std::nullopt, std::nullopt, std::nullopt,
                        std::string("https://example.com/acme/app.git"), std::string("org-1")};
  // The row goes straight into the table, so the test needs no folder at that path and sees no
  // creation event.
  const std::string id = db::insert_project_row(db, row).value().id;
  const std::string pid = json_string(id);
  // The account must exist before the script runs, because the third request refers to it by this
  // id.
  ASSERT_TRUE(db::insert_forge_token(db, {"tracker-1", "gitlab.corp.example", "gitlab", "t", std::string("Tracker"),
                                          std::nullopt, std::nullopt, std::nullopt}));
  auto results =
      fx.run(request("update_project", R"({"id":)" + pid + R"(,"update":{"squash_on_merge_push":false,"name":"App"}})") +
             R"(,{"op":"await_event","conn":"a","event":"projects:updated"},)" +
             request("update_project", R"({"id":)" + pid + R"(,"update":{}})") +
             R"(,{"op":"await_event","conn":"a","event":"projects:updated"},)" +
             request("set_issue_tracker_token", R"({"project_id":)" + pid + R"(,"token_id":"tracker-1"})") +
             R"(,{"op":"await_event","conn":"a","event":"projects:updated"},)" +
             request("set_issue_tracker_token", R"({"project_id":"nobody","token_id":"tracker-1"})") + "," +
             request("set_issue_tracker_token", R"({"project_id":)" + pid + R"(,"token_id":"nobody"})") + "," +
             request("delete_project", R"({"id":)" + pid + "}") + "," +
             R"({"op":"await_event","conn":"a","event":"projects:deleted"},)" +
             request("delete_project", R"({"id":)" + pid + "}"))
          .as_array();
  // Seven requests and four awaited events make eleven steps, and entry 0 comes before them. The
  // fixed indexes below depend on this count.
  ASSERT_EQ(results.size(), 12U);
  const auto* updated = results[1].find("result");
  ASSERT_NE(updated, nullptr) << text(results[1]);
  EXPECT_EQ(updated->find("name")->as_string(), "App");
  EXPECT_FALSE(updated->find("squash_on_merge_push")->as_bool());
  // The patch set the preference to false, and this second flag has to show that a choice was
  // made.
  EXPECT_TRUE(updated->find("squash_on_merge_push_preference_set")->as_bool());
  // The patch did not name org_id, so the value inserted with the row must survive it.
  EXPECT_EQ(updated->find("org_id")->as_string(), "org-1");
  EXPECT_EQ(text(*results[2].find("payload")), text(*updated));
  EXPECT_EQ(results[3].find("result")->find("name")->as_string(), "App") << "an empty patch keeps everything";
  // Reply ids count requests only. This is the sixth entry but the third request, since the two
  // awaited events before it take no id.
  EXPECT_EQ(text(results[5]), R"({"id":3,"result":null})");
  EXPECT_EQ(results[6].find("payload")->find("issue_tracker_token_id")->as_string(), "tracker-1");
  // An unknown project, or an account that is not there, is said so.
  EXPECT_EQ(text(results[7]), R"({"id":4,"error":"Not found: Project not found: nobody"})");
  // Here the project exists and only the account is unknown, so the error names the account.
  EXPECT_EQ(text(results[8]), R"({"id":5,"error":"Not found: Account not found: nobody"})");
  EXPECT_EQ(text(results[9]), R"({"id":6,"result":null})");
  EXPECT_EQ(text(*results[10].find("payload")), R"({"id":)" + pid + "}");
  // The first delete removed the row, so repeating it is an error and not a silent success.
  EXPECT_EQ(text(results[11]), R"({"id":7,"error":"Not found: Project not found: )" + id + R"("})");
}

}  // namespace
}  // namespace quaverlin::project_commands
