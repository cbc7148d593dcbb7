// The folders clients may point git commands at follow the project rows as
// they change: a project added, shown, moved, hidden or removed widens or
// narrows the scope at the next command, however the row was written.

#include "commands/repository_scope.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "db/projects.hpp"
#include "db/transaction.hpp"

namespace quaverlin::commands {
namespace {

namespace fs = std::filesystem;

TEST(RepositoryScope, FollowsProjectsAddedMovedHiddenAndRemoved) {
  testing::AppFixture app;
  app.show_project();
  auto db = app.state().db().get().value();
  const fs::path first = app.env().root() / "first";
  const fs::path moved = app.env().root() / "moved";
  fs::create_directories(first / "src");
  fs::create_directories(moved / "src");
  auto allowed = [&](const fs::path& folder) {
    return confine_repository_path(app.state(), (folder / "src").string()).has_value();
  };
  ASSERT_TRUE(allowed(app.repo().path()));
  ASSERT_FALSE(allowed(first));

  // Added with a clone URL: shown, so inside the scope.
  db::CreateProject created{"First", first.string()};
  created.clone_url = "https://example.com/acme/first.git";
  auto project = db::insert_project_row(db, created);
  ASSERT_TRUE(project) << project.error().display();
  EXPECT_TRUE(allowed(first));

  // Moved: the old folder leaves the scope, the new one enters it.
  db::UpdateProject move;
  move.path = moved.string();
  ASSERT_TRUE(db::update_project_row(db, project->id, move));
  EXPECT_FALSE(allowed(first));
  EXPECT_TRUE(allowed(moved));

  // Hidden by a plain statement, then shown again inside a transaction.
  ASSERT_TRUE(db::execute_write(db, "UPDATE projects SET clone_url = NULL WHERE id = ?", {project->id}));
  EXPECT_FALSE(allowed(moved));
  {
    auto tx = db::Transaction::begin(*db.pool);
    ASSERT_TRUE(tx) << tx.error().display();
    ASSERT_TRUE(tx->connection().execute("UPDATE projects SET clone_url = ? WHERE id = ?",
                                         {std::string("https://example.com/acme/first.git"), project->id}));
    // Not committed yet: the scope stays as it was.
    EXPECT_FALSE(allowed(moved));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_TRUE(allowed(moved));

  // Removed.
  ASSERT_TRUE(db::delete_project_rows(db, project->id));
  EXPECT_FALSE(allowed(moved));
  EXPECT_TRUE(allowed(app.repo().path()));
}

}  // namespace
}  // namespace quaverlin::commands
