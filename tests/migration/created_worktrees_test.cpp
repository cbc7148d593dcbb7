// The record of the worktrees the migration makes, and their removal: only
// a folder the migration made, holding only what it put there, goes; never
// one that stood there before, a link, a file, or a worktree with work made
// since the migration.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "ids/short_sid.hpp"
#include "legacy_fixture.hpp"
#include "migration/created_worktrees.hpp"
#include "migration/legacy_sql.hpp"

namespace quaverlin::migration::testing {
namespace {

namespace fs = std::filesystem;

TEST(CreatedWorktrees, OnlyAFolderTheMigrationMadeAndLeftAsItWasIsRemoved) {
  LegacyFixture f;
  ASSERT_TRUE(ensure_migration_tables(*f.db.pool));
  const auto& pool = *f.db.pool;
  const auto elsewhere = f.home.parent_path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep.txt") << "keep\n";
  // The legacy workspace the replay copied over the checkout: a.txt
  // changed, src/lib.txt deleted, notes.txt new.
  const auto legacy = f.home.parent_path() / "legacy";
  fs::create_directories(legacy);
  std::ofstream(legacy / "a.txt") << "dirty\n";
  std::ofstream(legacy / "notes.txt") << "notes\n";

  enum class Before { nothing, folder, link };
  struct Case {
    std::string name;
    Before before;  // what stands at the place when the migration records
    // What the migration makes there, and what becomes of it (none: nothing).
    std::function<void(const fs::path&)> after;
    bool with_legacy;
    WorktreeRemoval removal;
    std::string error;  // the end of the removal's error, when it fails
  };
  const auto checkout = [&](const fs::path& at) {
    f.git({"worktree", "add", "--detach", "-q", at.string(), "main"});
  };
  const auto replayed = [&](const fs::path& at) {
    checkout(at);
    std::ofstream(at / "a.txt", std::ios::trunc) << "dirty\n";
    std::ofstream(at / "notes.txt") << "notes\n";
    fs::remove(at / "src" / "lib.txt");
  };
  const std::string changed = " holds changes made since the migration; left alone";
  const std::vector<Case> cases = {
      {"checkout", Before::nothing, checkout, false, WorktreeRemoval::removed, ""},
      {"replayed", Before::nothing, replayed, true, WorktreeRemoval::removed, ""},
      {"gone", Before::nothing, nullptr, false, WorktreeRemoval::absent, ""},
      {"edited", Before::nothing,
       [&](const fs::path& at) {
         replayed(at);
         std::ofstream(at / "notes.txt", std::ios::trunc) << "edited since\n";
       },
       true, {}, changed},
      {"added", Before::nothing,
       [&](const fs::path& at) {
         checkout(at);
         std::ofstream(at / "build.log") << "made since\n";
       },
       false, {}, changed},
      {"deleted", Before::nothing,
       [&](const fs::path& at) {
         checkout(at);
         fs::remove(at / "a.txt");
       },
       true, {}, changed},
      {"no worktree", Before::nothing, [](const fs::path& at) { fs::create_directories(at / "src"); }, false, {},
       changed},
      {"file", Before::nothing, [](const fs::path& at) { std::ofstream(at) << "a file now\n"; }, false, {},
       " is not a folder; left alone"},
      {"link", Before::nothing, [&](const fs::path& at) { fs::create_directory_symlink(elsewhere, at); }, false, {},
       " is not a folder; left alone"},
      {"user's folder", Before::folder, nullptr, false, WorktreeRemoval::not_recorded, ""},
      {"user's link", Before::link, nullptr, false, WorktreeRemoval::not_recorded, ""},
  };
  for (const auto& c : cases) {
    const auto sid = ids::derive_short_sid("session " + c.name);
    const auto at = f.home / "w" / sid;
    fs::create_directories(at.parent_path());
    if (c.before == Before::folder) {
      fs::create_directories(at);
      std::ofstream(at / "mine.txt") << "mine\n";
    }
    if (c.before == Before::link) fs::create_directory_symlink(elsewhere, at);
    ASSERT_TRUE(note_created_worktree(pool, f.home, sid));
    ASSERT_TRUE(note_created_worktree(pool, f.home, sid));  // a second note changes nothing
    if (c.after) c.after(at);
    const auto before = fs::exists(fs::symlink_status(at));
    const std::optional<fs::path> from = c.with_legacy ? std::optional<fs::path>(legacy) : std::nullopt;

    auto dry = remove_created_worktree(pool, f.bare, f.home, sid, from, true);
    auto removal = remove_created_worktree(pool, f.bare, f.home, sid, from, false);
    if (c.error.empty()) {
      ASSERT_TRUE(dry && removal) << c.name << ": " << (removal ? dry.error().text() : removal.error().text());
      EXPECT_EQ(*dry, c.removal == WorktreeRemoval::removed ? WorktreeRemoval::would_remove : c.removal) << c.name;
      EXPECT_EQ(*removal, c.removal) << c.name;
    } else {
      ASSERT_FALSE(dry) << c.name;
      ASSERT_FALSE(removal) << c.name;
      EXPECT_EQ(removal.error().text(), "worktree " + at.string() + c.error) << c.name;
    }
    const bool gone = c.error.empty() && c.removal != WorktreeRemoval::not_recorded;
    EXPECT_EQ(fs::exists(fs::symlink_status(at)), before && !gone) << c.name;
    if (gone) {
      EXPECT_FALSE(fs::exists(f.bare / "worktrees" / sid)) << c.name;
    }
    if (c.before == Before::folder) {
      EXPECT_TRUE(fs::exists(at / "mine.txt"));
    }
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt")) << c.name;
    EXPECT_TRUE(fs::exists(legacy / "notes.txt")) << c.name;
    auto rows = pool.fetch_optional("SELECT COUNT(*) AS n FROM migration_undo WHERE short_sid = ?", {sid},
                                    [](db::Row& r) { return r.int64("n"); });
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ(**rows, c.before == Before::nothing ? 1 : 0) << c.name;
  }
  // Names that are no short session id never reach the file system.
  for (const std::string bad : {"..", "../repos", "", "0123456789abc/x"}) {
    EXPECT_FALSE(note_created_worktree(pool, f.home, bad)) << bad;
    EXPECT_FALSE(remove_created_worktree(pool, f.bare, f.home, bad, std::nullopt, false)) << bad;
  }
  EXPECT_TRUE(fs::exists(f.home / "repos"));
}

}  // namespace
}  // namespace quaverlin::migration::testing
