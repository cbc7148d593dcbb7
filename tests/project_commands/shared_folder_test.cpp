// Deleting a project with its files when another project's row names the
// same folder or one holding it (stored before folders were checked, or
// spelled through a link): the folder is the other's repository too and
// stays; only the deleted project's row goes.

#include <gtest/gtest.h>

#include <filesystem>

#include "db/projects.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/delete_project.hpp"
#include "projects/shared_folder.hpp"

namespace quaverlin::project_commands {
namespace {

namespace fs = std::filesystem;

db::Project add_row(ProjectRemote& fx, const std::string& name, const fs::path& folder) {
  auto db = fx.state().db().get().value();
  db::CreateProject row{name, folder.string(), std::nullopt, std::nullopt, std::nullopt,
                        std::string("https://example.com/acme/shared.git"), std::nullopt};
  return db::insert_project_row(db, row).value();
}

bool row_exists(ProjectRemote& fx, const std::string& id) {
  auto db = fx.state().db().get().value();
  return static_cast<bool>(db::fetch_project(*db.pool, id));
}

TEST(SharedProjectFolder, ADeletionWithFilesKeepsAFolderAnotherProjectNames) {
  struct Case {
    const char* name;
    bool through_link;  // the second row names the folder through a linked parent
    bool inside;        // the first row names a folder inside the second's
  };
  for (const Case& c : {Case{"the same text", false, false}, Case{"through a link", true, false},
                        Case{"a folder inside it", false, true}}) {
    SCOPED_TRACE(c.name);
    ProjectRemote fx;
    const fs::path folder = fx.root() / "repos" / "acme" / "shared";
    testing::RepoBuilder::init_bare(folder);
    if (c.inside) fs::create_directories(folder / "inner");
    fs::path other_spelling = folder;
    if (c.through_link) {
      fs::create_directory_symlink(fx.root() / "repos", fx.root() / "linked");
      other_spelling = fx.root() / "linked" / "acme" / "shared";
    }
    const db::Project first = add_row(fx, "first", c.inside ? folder / "inner" : folder);
    const db::Project second = add_row(fx, "second", other_spelling);

    auto db = fx.state().db().get().value();
    auto sharing = projects::project_sharing_folder(*db.pool, first);
    ASSERT_TRUE(sharing);
    ASSERT_TRUE(sharing->has_value());
    EXPECT_EQ((*sharing)->id, second.id);

    ASSERT_TRUE(projects::delete_project_with_cleanup(fx.state(), first.id, true));
    EXPECT_TRUE(fs::exists(folder / "HEAD")) << "the other project's repository stays";
    EXPECT_TRUE(fs::exists(first.path)) << "and all of it";
    EXPECT_FALSE(row_exists(fx, first.id));
    EXPECT_TRUE(row_exists(fx, second.id));
    EXPECT_FALSE(fs::exists(fx.root() / "archives") && !fs::is_empty(fx.root() / "archives"))
        << "nothing was archived for a folder that stays";

    // Alone now, the folder is the project's own and goes with it.
    auto alone = projects::project_sharing_folder(*db.pool, second);
    ASSERT_TRUE(alone);
    EXPECT_FALSE(alone->has_value());
  }
}

}  // namespace
}  // namespace quaverlin::project_commands
