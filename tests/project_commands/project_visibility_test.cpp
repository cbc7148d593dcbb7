// Which stored projects the project list shows and `get_project` finds: only
// those whose clone URL names an owner and a repository.

#include <fstream>

#include <gtest/gtest.h>

#include "db/projects.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/clone_url.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::project_commands {
namespace {

using web_remote::json_string;

// Builds one step for `ProjectRemote::run`. Only the command name is quoted here; `params` is
// spliced in as it stands, so it must already be valid JSON. Callers join several steps with
// commas and read the first answer at index 1 of the array that comes back.
std::string request(const std::string& command, const std::string& params) {
  return R"({"op":"request","conn":"a","command":)" + json_string(command) + R"(,"params":)" + params + "}";
}

TEST(ProjectVisibility, OnlyProjectsWithAParseableCloneUrlAreListedOrFound) {
  ProjectRemote fx;
  fx.add_origin_repo("acme/shown");
  auto cloned = fx.run(R"({"op":"request","conn":"a","command":"clone_repository","params":{"clone_url":)" +
                       json_string(fx.origin->url("acme/shown.git")) + R"(,"owner":"acme","repo_name":"shown"}})")
                    .as_array();
  // `find` gives null for a missing key, so this must stop the test before the next line follows
  // the pointer; the printed answer then shows the clone's error.
  ASSERT_NE(cloned.at(1).find("result"), nullptr) << text(cloned.at(1));
  const std::string shown = cloned[1].find("result")->find("id")->as_string();

  auto db = fx.state().db().get().value();
  // Writes the row straight to the database, so a project can be stored with any clone URL or
  // none. The path is only text here: no folder is made for it.
  auto add = [&](const std::string& name, std::optional<std::string> url) {
    db::CreateProject row{name, (fx.root() / name).string(), std::nullopt, std::nullopt, std::nullopt, url, std::nullopt};
    return db::insert_project_row(db, row).value().id;
  };
  // Sorted by name in SQLite's text order: upper case first.
  const std::string upper = add("Zeta", std::string("git@example.com:team/zeta.git"));
  // A local folder maps to a repository folder like any other URL.
  const std::string local = add("c-folder", (fx.root() / "folder").string());
  // Three ways to lack an owner and a repository: no URL at all, an empty one, and a URL whose
  // path has a single segment, which leaves nothing for the owner.
  const std::vector<std::string> hidden{add("a-none", std::nullopt), add("b-empty", std::string()),
                                        add("d-no-owner", std::string("https://example.com/lonely.git"))};

  std::string steps = request("list_projects", "{}");
  for (const auto& id : hidden) steps += "," + request("get_project", R"({"id":)" + json_string(id) + "}");
  steps += "," + request("get_project", R"({"id":)" + json_string(shown) + "}");
  steps += "," + request("get_project", R"({"id":"no-such-project"})");
  auto results = fx.run(steps).as_array();
  // With three hidden projects this is 2 + 3 + 2 = 7: the leading entry and the list, the hidden
  // lookups at 2 to 4, then the shown project at 5 and the unknown id at 6.
  ASSERT_EQ(results.size(), 2 + hidden.size() + 2);

  std::vector<std::string> listed;
  for (const auto& project : results[1].find("result")->as_array()) listed.push_back(project.find("id")->as_string());
  // Comparing whole vectors checks the order as well as the members: "Zeta", "c-folder", "shown".
  // A hidden row that slipped into the list would fail here too.
  EXPECT_EQ(listed, (std::vector<std::string>{upper, local, shown}));
  for (std::size_t i = 0; i < hidden.size(); ++i) {
    const auto* error = results[2 + i].find("error");
    ASSERT_NE(error, nullptr) << text(results[2 + i]);
    // The wording differs from the unknown id's answer below: a stored but hidden project gives
    // "Project <id> not found", an id with no row gives "Project not found: <id>".
    EXPECT_EQ(error->as_string(), "Not found: Project " + hidden[i] + " not found");
  }
  EXPECT_EQ(results[2 + hidden.size()].find("result")->find("name")->as_string(), "shown");
  EXPECT_EQ(results[3 + hidden.size()].find("error")->as_string(), "Not found: Project not found: no-such-project");

  // Hidden rows stay stored: the other commands still act on them.
  EXPECT_TRUE(db::fetch_project(*db.pool, hidden[0]).has_value());
}

TEST(ProjectVisibility, CloneUrlForms) {
  struct Case {
    std::string url;
    std::optional<projects::CloneUrlParts> parts;
  };
  // The parts are host, owner and repository. The last path segment is the repository; for a URL
  // with a host, everything before it is the owner, so "group/sub/app.git" gives "group/sub" and
  // "app". A port stays with the host, while a user name, outer blanks, a trailing slash and even
  // a doubled ".git" are dropped. Local paths have an empty host and use only their last two
  // segments.
  const std::vector<Case> cases{
      {"https://github.com/acme/widget.git", projects::CloneUrlParts{"github.com", "acme", "widget"}},
      {"  http://127.0.0.1:8080/acme/widget/ ", projects::CloneUrlParts{"127.0.0.1:8080", "acme", "widget"}},
      {"git@gitlab.com:group/sub/app.git", projects::CloneUrlParts{"gitlab.com", "group/sub", "app"}},
      {"ssh://git@host/acme/tool.git.git", projects::CloneUrlParts{"host", "acme", "tool"}},
      {"ssh://other@host:2222/acme/tool", projects::CloneUrlParts{"host:2222", "acme", "tool"}},
      {"deploy@host:acme/tool.git", projects::CloneUrlParts{"host", "acme", "tool"}},
      {"file:///srv/acme/widget.git", projects::CloneUrlParts{"", "acme", "widget"}},
      {"/srv/acme/widget.git/", projects::CloneUrlParts{"", "acme", "widget"}},
      {"/widget", std::nullopt},
      {"relative/acme/widget", std::nullopt},
      {"file://host/acme/widget", std::nullopt},
      {"ext::sh -c touch% /tmp/x", std::nullopt},
      {"https://host/acme/../widget", std::nullopt},
      {"-oProxyCommand=x:acme/widget", std::nullopt},
      {"https://host/widget.git", std::nullopt},
      {"https://host//widget", std::nullopt},
      {"https://host/acme/.git", std::nullopt},
      {"git@host", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(projects::parse_clone_url(c.url), c.parts) << c.url;
}

// Existing folders win over the URL's letter case, level by level; a file of
// the same name is no folder to reuse; the URL's own case fills the rest.
TEST(ProjectVisibility, RepositoryFoldersAreReusedWhateverTheUrlsLetterCase) {
  testing::TempDir dir;
  const auto root = dir.path() / "repos";
  std::filesystem::create_directories(root / "Acme" / "Widget");
  std::filesystem::create_directories(root / "group" / "Sub");
  std::ofstream(root / "Acme" / "tool") << "not a folder\n";
  struct Case {
    std::string url;
    std::optional<std::filesystem::path> folder;
  };
  // In "GROUP/sub/app.git" the first two levels match "group" and "Sub" on disk and "app" matches
  // nothing, so the result is "group/Sub/app". A URL without an owner yields no folder.
  const std::vector<Case> cases{
      {"https://github.com/acme/WIDGET.git", root / "Acme" / "Widget"},
      {"git@gitlab.com:ACME/widget", root / "Acme" / "Widget"},
      {"file:///srv/acme/widget.git", root / "Acme" / "Widget"},
      {"https://host/ACME/Tool", root / "Acme" / "Tool"},
      {"https://host/GROUP/sub/app.git", root / "group" / "Sub" / "app"},
      {"https://host/new/thing", root / "new" / "thing"},
      {"https://host/lonely", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(projects::resolve_project_repo_path(root, c.url), c.folder) << c.url;
}

}  // namespace
}  // namespace quaverlin::project_commands
