// What create_project and update_project accept as a project's folder and
// name, and which projects widen where clients may point git commands.

#include <fstream>

#include <gtest/gtest.h>

#include "db/projects.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::project_commands {
namespace {

namespace fs = std::filesystem;
using web_remote::json_string;

std::string request(const std::string& command, const std::string& params) {
  return R"({"op":"request","conn":"a","command":)" + json_string(command) + R"(,"params":)" + params + "}";
}

std::string create(const std::string& name, const std::string& path) {
  return request("create_project", R"({"project":{"name":)" + json_string(name) + R"(,"path":)" + json_string(path) +
                                       R"(,"clone_url":"https://example.com/acme/app.git"}})");
}

std::string error_of(const json::Value& answer) {
  const auto* error = answer.find("error");
  return error ? error->as_string() : "<no error: " + text(answer) + ">";
}

class ProjectFolder : public ::testing::Test {
 protected:
  ProjectFolder() {
    repo_.commit_file("README.md", "hello\n", "first");
    // The home folder is itself a repository, so that only the rule about
    // the home folder refuses it.
    testing::RepoBuilder::init(home_).commit_file("notes.txt", "notes\n", "first");
    fs::create_directories(plain_);
    fs::create_directories(repo_.path() / "sub");
    std::ofstream(fx_.root() / "file.txt") << "text\n";
    fs::create_directory_symlink("/", fx_.root() / "to-root");
    fs::create_directory_symlink(repo_.path(), fx_.root() / "to-repo");
  }

  std::size_t project_rows() {
    auto db = fx_.state().db().get();
    return db ? db::fetch_projects(*db->pool).value().size() : 0;
  }

  // HOME is set before the fixture starts its threads, which read it, and
  // after git's configuration is isolated, which sets it once.
  bool git_isolated_ = (testing::isolate_git_configuration(), true);
  quaverlin::testing::TempDir home_root_;
  fs::path home_ = home_root_ / "user-home";
  quaverlin::testing::ScopedEnv env_{"HOME", home_.string()};
  ProjectRemote fx_;
  testing::RepoBuilder repo_ = testing::RepoBuilder::init(fx_.root() / "app");
  fs::path plain_ = fx_.root() / "plain";
};

TEST_F(ProjectFolder, CreateProjectRefusesAnythingButARepositoryOfItsOwn) {
  const std::string holds_home = " holds the home folder: choose the repository's own folder";
  struct Case {
    std::string name;
    std::string path;
    std::string error;
  };
  const std::string root = fx_.root().string();
  const std::vector<Case> cases{
      {"app", "/", "Invalid operation: The project folder /" + holds_home},
      {"app", home_.string(), "Invalid operation: The project folder " + home_.string() + holds_home},
      {"app", root + "/to-root", "Invalid operation: The project folder " + root + "/to-root" + holds_home},
      {"app", home_.string() + "/..", "Invalid operation: The project folder " + home_.string() + "/.." + holds_home},
      {"app", root + "/missing", "Invalid operation: Folder does not exist: " + root + "/missing"},
      {"app", plain_.string(), "Invalid operation: Folder " + plain_.string() + " is not a git repository"},
      {"app", root + "/app/sub", "Invalid operation: Folder " + root + "/app/sub is not a git repository"},
      {"app", root + "/file.txt", "Invalid operation: The project folder " + root + "/file.txt is not a folder"},
      {"app", "app", "Invalid operation: The project folder must be an absolute path: app"},
      {"app", "", "Invalid operation: The project folder must be an absolute path"},
      {std::string("a\0b", 3), repo_.path().string(),
       "Invalid operation: The project name must not hold control characters or line breaks"},
      {"two\nlines", repo_.path().string(),
       "Invalid operation: The project name must not hold control characters or line breaks"},
      {"  ", repo_.path().string(), "Invalid operation: The project name must not be empty"},
  };
  std::string steps;
  for (const auto& c : cases) steps += (steps.empty() ? "" : ",") + create(c.name, c.path);
  auto results = fx_.run(steps).as_array();
  ASSERT_EQ(results.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(error_of(results[i + 1]), cases[i].error) << cases[i].path;
  // Only the fixture's own project is stored.
  EXPECT_EQ(project_rows(), 1U);
}

TEST_F(ProjectFolder, CreateProjectStoresTheFoldersResolvedForm) {
  auto results = fx_.run(create("app", (fx_.root() / "to-repo").string() + "/")).as_array();
  const auto* project = results.at(1).find("result");
  ASSERT_NE(project, nullptr) << text(results.at(1));
  EXPECT_EQ(project->find("path")->as_string(), fs::canonical(repo_.path()).string());
}

TEST_F(ProjectFolder, UpdateProjectRefusesABadNameOrFolderAndKeepsTheRow) {
  auto created = fx_.run(create("app", repo_.path().string())).as_array();
  const auto* project = created.at(1).find("result");
  ASSERT_NE(project, nullptr) << text(created.at(1));
  const std::string id = project->find("id")->as_string();
  auto update = [&](const std::string& change) {
    return request("update_project", R"({"id":)" + json_string(id) + R"(,"update":)" + change + "}");
  };
  const std::string root = fx_.root().string();
  struct Case {
    std::string change;
    std::string error;
  };
  const std::vector<Case> cases{
      {R"({"name":"a\u0000b"})", "Invalid operation: The project name must not hold control characters or line breaks"},
      {R"({"name":"a\nb"})", "Invalid operation: The project name must not hold control characters or line breaks"},
      {R"({"name":"a\rb"})", "Invalid operation: The project name must not hold control characters or line breaks"},
      {R"({"name":""})", "Invalid operation: The project name must not be empty"},
      {R"({"path":)" + json_string(root + "/missing") + "}",
       "Invalid operation: Folder does not exist: " + root + "/missing"},
      {R"({"path":)" + json_string(plain_.string()) + "}",
       "Invalid operation: Folder " + plain_.string() + " is not a git repository"},
      {R"({"path":"/"})", "Invalid operation: The project folder / holds the home folder: choose the repository's own folder"},
      {R"({"name":"fine","path":)" + json_string(root + "/missing") + "}",
       "Invalid operation: Folder does not exist: " + root + "/missing"},
  };
  std::string steps;
  for (const auto& c : cases) steps += (steps.empty() ? "" : ",") + update(c.change);
  auto results = fx_.run(steps).as_array();
  ASSERT_EQ(results.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(error_of(results[i + 1]), cases[i].error) << cases[i].change;

  auto db = fx_.state().db().get();
  ASSERT_TRUE(db);
  auto row = db::fetch_project(*db->pool, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "app");
  EXPECT_EQ(row->path, repo_.path().string());

  // A good name and another repository are taken, the folder resolved.
  auto other = testing::RepoBuilder::init(fx_.root() / "other");
  other.commit_file("a.txt", "a\n", "first");
  auto changed = fx_.run(update(R"({"name":"renamed","path":)" + json_string(other.path().string() + "/.") + "}"))
                     .as_array();
  ASSERT_NE(changed.at(1).find("result"), nullptr) << text(changed.at(1));
  EXPECT_EQ(changed[1].find("result")->find("name")->as_string(), "renamed");
  EXPECT_EQ(changed[1].find("result")->find("path")->as_string(), other.path().string());
}

// A project's folder goes whole when the project is deleted with its files:
// no folder may be, hold or lie inside another project's folder, a session's
// worktree or the program's own folders, links resolved. Only below the
// clone folder may it lie inside the home folder (the clone folder's
// default is there).
TEST_F(ProjectFolder, CreateAndUpdateProjectRefuseAFolderSharedWithAnotherProjectOrTheProgram) {
  const auto& env = fx_.remote.app.env();
  const fs::path app = fs::canonical(repo_.path());
  auto holder = testing::RepoBuilder::init(fx_.root() / "holder");
  auto outer = testing::RepoBuilder::init(fx_.root() / "outer");
  auto inner = testing::RepoBuilder::init(fx_.root() / "outer" / "inner");
  auto nested = testing::RepoBuilder::init(repo_.path() / "nested");
  auto worktree = testing::RepoBuilder::init(env.home_dir() / "w" / "3f2a9c1e");
  auto in_home = testing::RepoBuilder::init(env.home_dir() / "shims");
  auto in_data = testing::RepoBuilder::init(env.data_dir() / "kept");
  auto config = fx_.state().settings()->current();
  config.repositories.clone_directory = (holder.path() / "repos").string();
  fx_.state().publish_settings(config);

  auto first = fx_.run(create("app", app.string()) + "," + create("inner", inner.path().string())).as_array();
  ASSERT_NE(first.at(1).find("result"), nullptr) << text(first.at(1));
  ASSERT_NE(first.at(2).find("result"), nullptr) << text(first.at(2));
  const std::string app_id = first[1].find("result")->find("id")->as_string();
  const std::string inner_id = first[2].find("result")->find("id")->as_string();
  auto update = [&](const std::string& id, const fs::path& path) {
    return request("update_project",
                   R"({"id":)" + json_string(id) + R"(,"update":{"path":)" + json_string(path.string()) + "}}");
  };
  const auto said = [](const fs::path& folder, const std::string& how) {
    return "Invalid operation: The folder " + fs::canonical(folder).string() + how +
           ": a project's folder may not be, hold or lie inside another project's folder, a session's worktree or "
           "Quaverlin's own folders";
  };
  const std::string of_app = " the folder " + app.string() + " of the project 'app'";
  struct Case {
    std::string step;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases{
      {create("again", app.string()), said(app, " is" + of_app)},
      {create("linked", (fx_.root() / "to-repo").string()), said(app, " is" + of_app)},
      {create("nested", nested.path().string()), said(nested.path(), " lies inside" + of_app)},
      {create("outer", outer.path().string()),
       said(outer.path(), " holds the folder " + inner.path().string() + " of the project 'inner'")},
      {create("worktree", worktree.path().string()),
       said(worktree.path(), " lies inside the folder of the session worktrees " +
                                 fs::canonical(env.home_dir() / "w").string())},
      {create("home", in_home.path().string()),
       said(in_home.path(), " lies inside Quaverlin's home folder " + fs::canonical(env.home_dir()).string())},
      {create("data", in_data.path().string()),
       said(in_data.path(), " lies inside Quaverlin's data folder " + fs::canonical(env.data_dir()).string())},
      {create("holder", holder.path().string()),
       said(holder.path(), " holds the clone folder " + (fs::canonical(holder.path()) / "repos").string())},
      {update(inner_id, app), said(app, " is" + of_app)},
      {update(app_id, app), ""},
  };
  std::string steps;
  for (const auto& c : cases) steps += (steps.empty() ? "" : ",") + c.step;
  auto results = fx_.run(steps).as_array();
  ASSERT_EQ(results.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].error.empty()) {
      EXPECT_NE(results[i + 1].find("result"), nullptr) << cases[i].step << ": " << text(results[i + 1]);
    } else {
      EXPECT_EQ(error_of(results[i + 1]), cases[i].error) << cases[i].step;
    }
  }
  // The fixture's own project, "app" and "inner", "inner" where it was.
  EXPECT_EQ(project_rows(), 3U);
  auto db = fx_.state().db().get();
  ASSERT_TRUE(db);
  EXPECT_EQ(db::fetch_project(*db->pool, inner_id)->path, fs::canonical(inner.path()).string());

  // With the clone folder in the home folder, as by default, a repository
  // below it may be a project.
  config.repositories.clone_directory = (env.home_dir() / "repos").string();
  fx_.state().publish_settings(config);
  auto kept = testing::RepoBuilder::init(env.home_dir() / "repos" / "acme" / "kept");
  auto accepted = fx_.run(create("kept", kept.path().string())).as_array();
  EXPECT_NE(accepted.at(1).find("result"), nullptr) << text(accepted.at(1));
}

TEST_F(ProjectFolder, OnlyShownProjectsWidenWhereGitCommandsMayPoint) {
  auto db = fx_.state().db().get();
  ASSERT_TRUE(db);
  // Rows written before folders were checked: a hidden one on "/", a shown
  // one whose folder is now a link to "/", a hidden one on a real repository.
  auto add = [&](const std::string& name, const std::string& path, std::optional<std::string> url) {
    db::CreateProject row{name, path, std::nullopt, std::nullopt, std::nullopt, std::move(url), std::nullopt};
    ASSERT_TRUE(db::insert_project_row(*db, row));
  };
  add("hidden-root", "/", std::nullopt);
  add("shown-link", (fx_.root() / "to-root").string(), std::string("https://example.com/acme/link.git"));
  add("hidden-repo", repo_.path().string(), std::nullopt);
  auto shown = testing::RepoBuilder::init(fx_.root() / "shown");
  shown.commit_file("a.txt", "a\n", "first");
  add("shown", shown.path().string(), std::string("https://example.com/acme/shown.git"));

  auto remote_url = [](const std::string& path) {
    return request("git_remote_url", R"({"path":)" + json_string(path) + "}");
  };
  auto results = fx_.run(remote_url("/etc") + "," + remote_url(home_.string()) + "," +
                         remote_url(repo_.path().string()) + "," + remote_url(shown.path().string()))
                     .as_array();
  ASSERT_EQ(results.size(), 5U);
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(error_of(results[i]), "Git error: Access denied: path is outside repository") << i;
  }
  EXPECT_EQ(text(results[4]), R"({"id":4,"result":null})");
}

}  // namespace
}  // namespace quaverlin::project_commands
