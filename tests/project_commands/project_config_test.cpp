// The configuration a project shows: the configuration branch when it holds
// a readable file, else the configuration rebuilt from the project's rows.

#include <gtest/gtest.h>

#include "db/projects.hpp"
#include "project_commands/project_remote_fixture.hpp"

namespace quaverlin::project_commands {
namespace {

using web_remote::json_string;

// json_string supplies the quotes around the id, which is why the raw text before it ends at the
// colon.
std::string get_config_step(const std::string& id) {
  return R"({"op":"request","conn":"a","command":"get_project_config","params":{"project_id":)" + json_string(id) +
         "}}";
}

// Returns the new project's id for the later requests. The answer to the single request stands at
// index 1, and one without a "result" throws with its full text, so a refused clone shows its
// reason instead of a null access.
std::string clone_widget(ProjectRemote& fx) {
  fx.add_origin_repo("widget");
  auto results = fx.run(R"({"op":"request","conn":"a","command":"clone_repository","params":{"clone_url":)" +
                        json_string(fx.origin->url("acme/widget.git")) + R"(,"owner":"acme","repo_name":"widget"}})")
                     .as_array();
  const auto* result = results.at(1).find("result");
  if (result == nullptr) throw std::runtime_error(text(results.at(1)));
  return result->find("id")->as_string();
}

// Puts `yaml` as .zorv/project.yaml on origin's configuration branch.
void push_origin_config(ProjectRemote& fx, const std::string& yaml) {
  // The push comes from a separate clone, so origin moves on while the project's own repository
  // knows nothing of it until a request fetches. The folder name is fixed, so this works once per
  // fixture.
  auto other = testing::RepoBuilder::clone(fx.origin->url("acme/widget.git"), fx.root() / "other");
  other.git({"checkout", "--quiet", "--orphan", "quaverlin/config"});
  other.git({"rm", "-r", "--quiet", "--cached", "."});
  other.commit_file(".zorv/project.yaml", yaml, "Their config");
  other.git({"push", "--quiet", "origin", "quaverlin/config"});
}

// An error answer throws here, so a test that expects one has to call fx.run itself, as the
// unknown id below does.
json::Value get_config(ProjectRemote& fx, const std::string& id) {
  auto results = fx.run(get_config_step(id)).as_array();
  const auto* result = results.at(1).find("result");
  if (result == nullptr) throw std::runtime_error(text(results.at(1)));
  return *result;
}

TEST(GetProjectConfig, WithoutAReadableFileOnTheBranchTheRowsAreTheConfiguration) {
  ProjectRemote fx;
  const std::string id = clone_widget(fx);
  {
    // The block lets go of the test's database handle before the requests run.
    auto db = fx.state().db().get();
    ASSERT_TRUE(db);
    // The command is written straight into the table and stands in no file, so finding "npm run
    // dev" in the answer proves that it came from the rows.
    ASSERT_TRUE(db::execute_write(*db,
                                  "INSERT INTO project_commands (id, project_id, name, command, command_type, shared, "
                                  "created_at, updated_at) VALUES ('c1', ?, 'dev', 'npm run dev', 'startup', 1, 'now', 'now')",
                                  {id}));
  }
  // No configuration branch at all.
  auto config = get_config(fx, id);
  EXPECT_EQ(config.find("version")->as_unsigned(), 1U);
  EXPECT_EQ(config.find("web_app")->as_bool(), false);
  ASSERT_EQ(config.find("commands")->as_array().size(), 1U) << text(config);
  EXPECT_EQ(config.find("commands")->as_array()[0].find("command")->as_string(), "npm run dev");
  // The test stores no copy pattern of its own, yet the rebuilt configuration holds exactly one.
  ASSERT_EQ(config.find("copy_patterns")->as_array().size(), 1U) << text(config);
  EXPECT_EQ(config.find("copy_patterns")->as_array()[0].find("pattern")->as_string(), ".env");

  // A file that does not parse is no error: the rows answer.
  push_origin_config(fx, "version: [1\nweb_app: {\n");
  auto again = get_config(fx, id);
  // Only the commands are compared with the earlier answer; they must still be the one inserted
  // row.
  EXPECT_EQ(text(*again.find("commands")), text(*config.find("commands")));

  auto unknown = fx.run(get_config_step("missing")).as_array();
  EXPECT_EQ(text(unknown.at(1)), R"({"id":1,"error":"Not found: Project not found: missing"})");
}

TEST(GetProjectConfig, OriginsFileIsReadAndTheRowFollowsItsWebAppFlag) {
  ProjectRemote fx;
  const std::string id = clone_widget(fx);
  // No command row is inserted in this test, so "api" can only come from origin's file.
  push_origin_config(fx, "version: 1\nweb_app: true\ncommands:\n  - name: api\n    command: make api\n    type: startup\n");
  auto config = get_config(fx, id);
  EXPECT_EQ(config.find("web_app")->as_bool(), true) << text(config);
  ASSERT_EQ(config.find("commands")->as_array().size(), 1U) << text(config);
  EXPECT_EQ(config.find("commands")->as_array()[0].find("name")->as_string(), "api");
  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  // The row is read after get_config because that request is what carries the file's flag into it.
  // The same clone without a configuration branch answers false in the test above.
  auto row = db::fetch_project(*db->pool, id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->web_app);
  // The local configuration branch was brought to origin's commit.
  const auto local = fx.root() / "repos" / "acme" / "widget";
  // Equal commit ids show that the local branch itself moved, which matching file contents alone
  // would not prove.
  EXPECT_EQ(git_out(local, {"rev-parse", "quaverlin/config"}),
            git_out(fx.origin_repo("widget"), {"rev-parse", "quaverlin/config"}));
}

}  // namespace
}  // namespace quaverlin::project_commands
