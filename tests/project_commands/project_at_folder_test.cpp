// The registered project at a folder, whichever way the folder is spelled:
// a row of an older version keeps the folder as it was typed (through a
// link, with a trailing separator, with ".."), and the user may type it so.
// An import, a clone or a create_project of that repository again finds the
// project and adds no second row; a folder whose name merely begins with the
// project's is another repository.

#include <gtest/gtest.h>

#include "db/projects.hpp"
#include "project_commands/project_remote_fixture.hpp"

namespace quaverlin::project_commands {
namespace {

namespace fs = std::filesystem;
using web_remote::json_string;

std::string request(const std::string& command, const std::string& params) {
  return R"({"op":"request","conn":"a","command":)" + json_string(command) + R"(,"params":)" + params + "}";
}

std::string import_step(const std::string& folder) {
  return request("import_project", R"({"request":{"path":)" + json_string(folder) + "}}");
}

std::string create_step(const std::string& folder) {
  return request("create_project", R"({"project":{"name":"again","path":)" + json_string(folder) +
                                       R"(,"clone_url":"https://example.com/acme/app.git"}})");
}

std::string clone_step(const std::string& url, const std::string& repo) {
  return request("clone_repository", R"({"clone_url":)" + json_string(url) + R"(,"owner":"acme","repo_name":)" +
                                         json_string(repo) + "}");
}

std::string id_of(const json::Value& answer) {
  const auto* result = answer.find("result");
  return result ? result->find("id")->as_string() : "<no project: " + text(answer) + ">";
}

std::string error_of(const json::Value& answer) {
  const auto* error = answer.find("error");
  return error ? error->as_string() : "<no error: " + text(answer) + ">";
}

// Origins "acme/app" and "acme/app2", the user's checkouts of them in
// <root>/work, and <root>/work-link and <root>/repos-link leading to <root>/work
// and the clone folder.
struct ProjectAtFolder {
  ProjectAtFolder() {
    fx.add_origin_repo("acme/app");
    fx.add_origin_repo("acme/app2");
    fs::create_directories(repos());
    fs::create_directory_symlink(root() / "work", root() / "work-link");
    fs::create_directory_symlink(repos(), root() / "repos-link");
  }

  [[nodiscard]] fs::path root() const { return fx.root(); }
  [[nodiscard]] fs::path repos() const { return root() / "repos"; }
  [[nodiscard]] std::string url(const std::string& name) const { return fx.origin->url("acme/" + name + ".git"); }
  testing::RepoBuilder checkout(const std::string& name, const std::string& where) {
    return testing::RepoBuilder::clone(url(name), root() / where / name);
  }

  // A row as an older version stored it, its folder spelled `path`.
  std::string store_row(const std::string& path) {
    auto db = fx.state().db().get().value();
    db::CreateProject row{"app", path, std::nullopt, std::nullopt, std::string("cloned"), url("app"), std::nullopt};
    return db::insert_project_row(db, row).value().id;
  }
  void respell_row(const std::string& id, const std::string& path) {
    db::UpdateProject change;
    change.path = path;
    ASSERT_TRUE(db::update_project_row(fx.state().db().get().value(), id, change));
  }
  std::size_t rows() {
    return db::fetch_projects(*fx.state().db().get().value().pool).value().size();
  }

  ProjectRemote fx;
};

// A row for the user's own folder (an import of an older version): importing
// the folder again answers that project, create_project of it is refused as
// taken, however the row or the request spells it.
TEST(ProjectAtFolder, TheUsersFolderSpelledEitherWayIsItsRegisteredProject) {
  ProjectAtFolder f;
  f.checkout("app", "work");
  const std::string work = (f.root() / "work" / "app").string();
  const std::string id = f.store_row(work);
  struct Case {
    const char* name;
    std::string stored;
    std::string typed;
  };
  const std::vector<Case> cases{
      {"plain", work, work},
      {"stored through a link", (f.root() / "work-link" / "app").string(), work},
      {"stored with a trailing slash", work + "/", work},
      {"stored with ..", (f.root() / "origin" / ".." / "work" / "app").string(), work},
      {"typed through a link", work, (f.root() / "work-link" / "app").string()},
      {"typed with a trailing slash", work, work + "/"},
      {"typed with ..", work, (f.root() / "origin" / ".." / "work" / "app").string()},
  };
  const std::size_t before = f.rows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.respell_row(id, c.stored);
    auto results = f.fx.run(import_step(c.typed) + "," + create_step(c.typed)).as_array();
    EXPECT_EQ(id_of(results.at(1)), id);
    EXPECT_NE(error_of(results.at(2)).find(" is the folder " + c.stored + " of the project 'app'"), std::string::npos)
        << error_of(results.at(2));
    EXPECT_EQ(f.rows(), before) << "a second row for the repository";
  }
}

// A row for the project's repository in the clone folder, spelled otherwise
// than the clone folder setting now spells it: an import of another checkout
// that brings nothing, an import of the repository's own folder and a clone
// of its URL each answer that project.
TEST(ProjectAtFolder, TheCloneFoldersRepositorySpelledOtherwiseIsItsRegisteredProject) {
  ProjectAtFolder f;
  const auto other = f.checkout("app", "elsewhere");
  auto first = f.fx.run(clone_step(f.url("app"), "app")).as_array();
  const std::string id = id_of(first.at(1));
  const fs::path bare = f.repos() / "acme" / "app";
  struct Case {
    const char* name;
    std::string stored;
  };
  const std::vector<Case> cases{
      {"plain", bare.string()},
      {"through a link", (f.root() / "repos-link" / "acme" / "app").string()},
      {"with a trailing slash", bare.string() + "/"},
      {"with ..", (f.root() / "origin" / ".." / "repos" / "acme" / "app").string()},
  };
  const std::size_t before = f.rows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.respell_row(id, c.stored);
    auto results = f.fx.run(import_step(other.path().string()) + "," + import_step(bare.string()) + "," +
                            clone_step(f.url("app"), "app"))
                       .as_array();
    for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(id_of(results.at(i)), id) << "step " << i;
    EXPECT_EQ(f.rows(), before) << "a second row for the repository";
  }
}

// <root>/work/app2 and the clone folder's acme/app2 are other repositories
// than the project at <root>/work/app and acme/app, though their names begin
// with theirs.
TEST(ProjectAtFolder, AFolderWhoseNameBeginsWithAProjectsIsAnotherRepository) {
  ProjectAtFolder f;
  f.checkout("app", "work");
  const auto app2 = f.checkout("app2", "work");
  const std::string id = f.store_row((f.root() / "work" / "app").string());
  auto cloned = f.fx.run(clone_step(f.url("app"), "app")).as_array();
  const std::string cloned_id = id_of(cloned.at(1));
  ASSERT_NE(cloned_id, id);

  auto results = f.fx.run(import_step(app2.path().string()) + "," + clone_step(f.url("app2"), "app2")).as_array();
  const std::string imported = id_of(results.at(1));
  ASSERT_EQ(imported.find("<no project"), std::string::npos) << imported;
  EXPECT_NE(imported, id);
  EXPECT_NE(imported, cloned_id);
  EXPECT_EQ(id_of(results.at(2)), imported) << "the clone of app2 is the project the import of app2 made";
  auto project = db::fetch_project(*f.fx.state().db().get().value().pool, imported).value();
  EXPECT_EQ(project.path, (f.repos() / "acme" / "app2").string());
}

}  // namespace
}  // namespace quaverlin::project_commands
