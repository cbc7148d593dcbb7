// The record of the worktrees the migration makes, and their removal: only
// a folder the migration made goes, never one that stood there before, a
// link, or a file.
#include <gtest/gtest.h>

#include <fstream>

#include "ids/short_sid.hpp"
#include "legacy_fixture.hpp"
#include "migration/created_worktrees.hpp"
#include "migration/legacy_sql.hpp"

namespace quaverlin::migration::testing {
namespace {

namespace fs = std::filesystem;

TEST(CreatedWorktrees, OnlyAFolderTheMigrationMadeIsRemoved) {
  LegacyFixture f;
  ASSERT_TRUE(ensure_migration_tables(*f.db.pool));
  const auto& pool = *f.db.pool;
  const auto place = [&](const std::string& sid) { return f.home / "w" / sid; };
  const auto elsewhere = f.home.parent_path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep.txt") << "keep\n";

  enum class Before { nothing, folder, link };
  enum class After { folder, nothing, file, link };
  struct Case {
    Before before;  // what stands at the place when the migration records
    After after;    // what stands there at the undo
    WorktreeRemoval dry;
    WorktreeRemoval removal;
    std::string error;  // the end of the removal's error, when it fails
  };
  const std::vector<Case> cases = {
      {Before::nothing, After::folder, WorktreeRemoval::would_remove, WorktreeRemoval::removed, ""},
      {Before::nothing, After::nothing, WorktreeRemoval::absent, WorktreeRemoval::absent, ""},
      {Before::nothing, After::file, {}, {}, " is not a folder; left alone"},
      {Before::nothing, After::link, {}, {}, " is not a folder; left alone"},
      {Before::folder, After::folder, WorktreeRemoval::not_recorded, WorktreeRemoval::not_recorded, ""},
      {Before::link, After::link, WorktreeRemoval::not_recorded, WorktreeRemoval::not_recorded, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto sid = ids::derive_short_sid("session-" + std::to_string(n++));
    const auto at = place(sid);
    fs::create_directories(at.parent_path());
    if (c.before == Before::folder) fs::create_directories(at);
    if (c.before == Before::link) fs::create_directory_symlink(elsewhere, at);
    ASSERT_TRUE(note_created_worktree(pool, f.home, sid));
    ASSERT_TRUE(note_created_worktree(pool, f.home, sid));  // a second note changes nothing
    // What the migration then makes, or what became of it.
    if (c.before == Before::nothing) {
      if (c.after == After::folder) fs::create_directories(at / "src");
      if (c.after == After::file) std::ofstream(at) << "a file now\n";
      if (c.after == After::link) fs::create_directory_symlink(elsewhere, at);
    }
    if (c.after == After::folder) std::ofstream(at / "work.txt") << "work\n";
    const auto before = fs::exists(fs::symlink_status(at));

    auto dry = remove_created_worktree(pool, f.bare, f.home, sid, true);
    auto removal = remove_created_worktree(pool, f.bare, f.home, sid, false);
    if (c.error.empty()) {
      ASSERT_TRUE(dry && removal) << n;
      EXPECT_EQ(*dry, c.dry) << n;
      EXPECT_EQ(*removal, c.removal) << n;
    } else {
      ASSERT_FALSE(dry) << n;
      ASSERT_FALSE(removal) << n;
      EXPECT_EQ(removal.error().text(), "worktree " + at.string() + c.error);
    }
    const bool gone = c.error.empty() && c.removal != WorktreeRemoval::not_recorded;
    EXPECT_EQ(fs::exists(fs::symlink_status(at)), before && !gone) << n;
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt")) << n;
    auto rows = pool.fetch_optional("SELECT COUNT(*) AS n FROM migration_undo WHERE short_sid = ?", {sid},
                                    [](db::Row& r) { return r.int64("n"); });
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ(**rows, c.before == Before::nothing ? 1 : 0) << n;
  }
  // Names that are no short session id never reach the file system.
  for (const std::string bad : {"..", "../repos", "", "0123456789abc/x"}) {
    EXPECT_FALSE(note_created_worktree(pool, f.home, bad)) << bad;
    EXPECT_FALSE(remove_created_worktree(pool, f.bare, f.home, bad, false)) << bad;
  }
  EXPECT_TRUE(fs::exists(f.home / "repos"));
}

}  // namespace
}  // namespace quaverlin::migration::testing
