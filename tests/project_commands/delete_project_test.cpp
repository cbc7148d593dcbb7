// Deleting a project with its folder: how the archive is named and what stops
// the deletion before anything is lost.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <vector>

#include "db/projects.hpp"
#include "paths/paths.hpp"
#include "platform/process.hpp"
#include "project_commands/project_remote_fixture.hpp"

namespace quaverlin::project_commands {
namespace {

namespace fs = std::filesystem;
using web_remote::json_string;

// Builds one scripted request for fx.run. The id passes through json_string, which adds the quotes
// and escapes, so the raw text around it leaves them out. The tests read the reply at index 1 of
// the results, where it carries "id":1.
std::string delete_step(const std::string& id) {
  return R"({"op":"request","conn":"a","command":"delete_project_with_cleanup","params":{"project_id":)" +
         json_string(id) + R"(,"delete_files":true}})";
}

// Makes a folder with one known file, src/a.txt, and a project row that points at it, and returns
// the row's id. The folder may exist already, since create_directories accepts that; a later test
// passes the fixture's root itself.
std::string add_project(ProjectRemote& fx, const fs::path& folder) {
  fs::create_directories(folder / "src");
  std::ofstream(folder / "src" / "a.txt") << "a\n";
  auto db = fx.state().db().get().value();
  db::CreateProject row{"p", folder.string(), std::nullopt, std::nullopt, std::nullopt,
                        std::string("https://example.com/acme/p.git"), std::nullopt};
  return db::insert_project_row(db, row).value().id;
}

std::vector<fs::path> archives(ProjectRemote& fx) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error code overload a missing archives folder gives an empty list instead of an
  // exception, so a test can ask for archives before one was made. The order of the entries is
  // unspecified.
  for (const auto& entry : fs::directory_iterator(fx.root() / "archives", ec)) out.push_back(entry.path());
  return out;
}

std::string listing(const fs::path& archive) {
  platform::ProcessSpec tar;
  tar.program = "tar";
  tar.args = {"-tzf", archive.string()};
  auto out = platform::run_process(tar);
  // The fallback text holds no entry path, so a search for one fails and the message shows that
  // tar could not read the archive.
  return out && out->success() ? out->stdout_text : std::string("(unreadable)");
}

// Every entry below `folder` with its bytes: equal listings mean nothing
// was changed.
std::string listing_of(const fs::path& folder) {
  // A removed folder gets a text of its own, so it cannot compare equal to the listing taken while
  // it existed.
  if (!fs::is_directory(folder)) return "(no folder)";
  std::string out;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) entries.push_back(entry.path());
  // The iterator's order is unspecified; without the sort two listings of an unchanged folder
  // could differ.
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    out += fs::relative(entry, folder).string() + "\n";
    // symlink_status does not follow links, so a link adds its own name but not the bytes of its
    // target. Folders add their name alone.
    if (fs::is_regular_file(fs::symlink_status(entry))) {
      std::ifstream in(entry, std::ios::binary);
      out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

bool row_exists(ProjectRemote& fx, const std::string& id) {
  // value() throws when the database cannot be opened, so that failure is not mistaken for a
  // missing row.
  auto db = fx.state().db().get().value();
  return static_cast<bool>(db::fetch_project(*db.pool, id));
}

TEST(DeleteProjectWithCleanup, TheArchiveIsNamedAfterTheFolderAndTheLocalTime) {
  ProjectRemote fx;
  struct Case {
    const char* label;
    std::string folder;
    std::string top;
  };
  // The byte 0xff occurs in no valid UTF-8 text, so the second folder name cannot be used as text
  // and the archive is expected to start with "project" instead.
  const Case cases[] = {{"text_name", "widget", "widget"}, {"name_not_text", std::string("w\xff", 2), "project"}};
  for (const auto& c : cases) {
    // The label gives each case a parent folder that holds nothing else. The deletion is expected
    // to take that emptied parent away too, which the check on parent_path() below relies on.
    const fs::path folder = fx.root() / "repos" / c.label / c.folder;
    const std::string id = add_project(fx, folder);
    auto results = fx.run(delete_step(id)).as_array();
    EXPECT_EQ(text(results.at(1)), R"({"id":1,"result":null})") << c.label;
    EXPECT_FALSE(fs::exists(folder)) << c.label;
    EXPECT_FALSE(fs::exists(folder.parent_path())) << c.label;
    EXPECT_FALSE(row_exists(fx, id)) << c.label;
    fs::path made;
    for (const auto& archive : archives(fx)) {
      // Picks the archive by prefix, for example "widget-"; if none matches, made stays empty and
      // the assertion below stops the test.
      if (archive.filename().string().starts_with(c.top + "-")) made = archive;
    }
    ASSERT_FALSE(made.empty()) << c.label;
    // A name such as widget-2025-02-03_090507.tar.gz matches: date with dashes, an underscore,
    // then six digits of clock time.
    EXPECT_TRUE(std::regex_match(made.filename().string(),
                                 std::regex(c.top + R"(-\d{4}-\d{2}-\d{2}_\d{6}\.tar\.gz)")))
        << made;
    // The entries inside the archive start with the same name as the archive, so the second case
    // is looked up as project/src/a.txt.
    EXPECT_NE(listing(made).find(c.top + "/src/a.txt"), std::string::npos) << listing(made);
    fs::remove(made);
  }
}

TEST(DeleteProjectWithCleanup, NothingIsDeletedWhenTheArchiveCannotBeKept) {
  ProjectRemote fx;
  // The archives folder cannot be made: a file holds its name.
  const fs::path folder = fx.root() / "repos" / "acme" / "kept";
  const std::string id = add_project(fx, folder);
  std::ofstream(fx.root() / "archives") << "in the way\n";
  auto results = fx.run(delete_step(id)).as_array();
  const auto* error = results.at(1).find("error");
  ASSERT_NE(error, nullptr) << text(results.at(1));
  // The comparison is by prefix because the text after the colon comes from the failed attempt and
  // may vary by system.
  EXPECT_TRUE(error->as_string().starts_with("Internal error: Failed to create archives directory " +
                                             (fx.root() / "archives").string() + ": "))
      << error->as_string();
  EXPECT_TRUE(fs::exists(folder / "src" / "a.txt"));
  EXPECT_TRUE(row_exists(fx, id));
  // Frees the name again, so that the next refusal cannot come from the blocked archives folder.
  fs::remove(fx.root() / "archives");

  // A project folder holding the archives folder would take its own archive
  // with it when removed.
  const std::string outer = add_project(fx, fx.root());
  results = fx.run(delete_step(outer)).as_array();
  error = results.at(1).find("error");
  ASSERT_NE(error, nullptr) << text(results.at(1));
  EXPECT_NE(error->as_string().find("lies inside"), std::string::npos) << error->as_string();
  // The first project's folder lies below the root that the second project names, so its file
  // shows that the refused deletion removed nothing there.
  EXPECT_TRUE(fs::exists(folder / "src" / "a.txt"));
  EXPECT_TRUE(row_exists(fx, outer));
  EXPECT_TRUE(archives(fx).empty());
}

// Only a repository the program made goes with "delete the files": a
// folder of the user's that a project names (a checkout, a bare repository
// of their own, moved in with update_project) stays byte for byte, and only
// the row goes.
TEST(DeleteProjectWithCleanup, OnlyARepositoryTheProgramMadeIsRemovedAndTheUsersOwnFolderStays) {
  ProjectRemote fx;
  struct Case {
    const char* label;
    fs::path folder;
    bool bare;
    bool goes;
  };
  // Being bare is not enough (second row), and neither is lying in the clone folder (third row).
  // Both must hold before the folder goes, and the home folder's repos counts like the clone
  // folder.
  const Case cases[] = {
      {"a checkout outside the clone folder", fx.root() / "code" / "app", false, false},
      {"a bare repository outside the clone folder", fx.root() / "srv" / "app.git", true, false},
      // The clone folder set to the folder of the user's own checkouts.
      {"a checkout in the clone folder", fx.root() / "repos" / "acme" / "mine", false, false},
      {"a bare repository in the clone folder", fx.root() / "repos" / "acme" / "made", true, true},
      {"a bare repository in the home folder's repos", paths::quaverlin_home_dir() / "repos" / "acme" / "old", true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.bare) {
      auto seed = testing::RepoBuilder::init(fx.root() / "seeds" / c.folder.filename());
      seed.commit_file("a.txt", "a\n", "first");
      testing::run_git(fx.root(), {"clone", "--quiet", "--bare", "--", seed.path().string(), c.folder.string()});
    } else {
      auto repo = testing::RepoBuilder::init(c.folder);
      repo.commit_file("a.txt", "a\n", "first");
      // An untracked file exists nowhere in git's history, so the byte listing is what would
      // notice its loss.
      std::ofstream(c.folder / "build.log") << "not tracked\n";
    }
    auto db = fx.state().db().get().value();
    db::CreateProject row{"p", c.folder.string(), std::nullopt, std::nullopt, std::nullopt,
                          std::string("https://example.com/acme/p.git"), std::nullopt};
    const std::string id = db::insert_project_row(db, row).value().id;
    const std::string listed = listing_of(c.folder);

    auto results = fx.run(delete_step(id)).as_array();
    EXPECT_EQ(text(results.at(1)), R"({"id":1,"result":null})");
    EXPECT_FALSE(row_exists(fx, id));
    const auto made = archives(fx);
    if (c.goes) {
      EXPECT_FALSE(fs::exists(c.folder));
      ASSERT_EQ(made.size(), 1U);
      // Removes the archive so that the next case starts from none; the exact count above and the
      // emptiness check below both depend on it.
      fs::remove(made.front());
      continue;
    }
    EXPECT_EQ(listing_of(c.folder), listed);
    // The streamed part is evaluated only when the expectation fails, that is when made has an
    // element, so front() is not called on an empty list.
    EXPECT_TRUE(made.empty()) << made.front();
  }
}

}  // namespace
}  // namespace quaverlin::project_commands
