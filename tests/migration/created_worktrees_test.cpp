// The records of the worktrees and data-folder copies the migration makes,
// and their removal: only what the migration made and left as it was goes;
// never a folder or file that stood there before, a link, or work made since.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "ids/short_sid.hpp"
#include "legacy_fixture.hpp"
#include "migration/copied_files.hpp"
#include "migration/created_worktrees.hpp"
#include "migration/legacy_sql.hpp"

namespace quaverlin::migration::testing {
namespace {

namespace fs = std::filesystem;

// Runs two tables of cases against the database records and the real file system. A case prepares
// a place, notes it twice, lets its `after` callback play what happened next, and then asks for
// removal, first as a dry run and then for real. That order matters: the note must see the place
// before anything is made there, and the dry run must leave everything for the real call to find.
// The cases of a table share one fixture, so a short id derived from the case's name keeps their
// folders and rows apart.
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

  // Decides whether the note leaves a row: with `nothing` the count at the end of the loop is 1,
  // with `folder` or `link` it is 0 and removal answers not_recorded.
  enum class Before { nothing, folder, link };
  struct Case {
    std::string name;
    Before before;  // what stands at the place when the migration records
    // What the migration makes there, and what becomes of it (none: nothing).
    std::function<void(const fs::path&)> after;
    // Whether removal is handed the legacy folder as a second state the worktree may match, beside
    // the commit it was checked out from.
    bool with_legacy;
    WorktreeRemoval removal;
    std::string error;  // the end of the removal's error, when it fails
  };
  // Detached, because git refuses to check out a branch that another worktree already holds, and
  // the refused cases leave their worktrees standing while later ones are made from main.
  const auto checkout = [&](const fs::path& at) {
    f.git({"worktree", "add", "--detach", "-q", at.string(), "main"});
  };
  // Must stay in step with the files written to `legacy` above: a difference between the two would
  // make the "replayed" case count as changed.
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
         // Unlike src/lib.txt in the replayed checkout, a.txt is present in the legacy folder, so
         // its absence matches neither the commit nor that folder.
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

    // If the dry run removed anything, the real call after it would answer absent instead of
    // removed.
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
    // A case that expects an error has a value-initialised `removal` that means nothing, so the
    // error is tested first.
    const bool gone = c.error.empty() && c.removal != WorktreeRemoval::not_recorded;
    EXPECT_EQ(fs::exists(fs::symlink_status(at)), before && !gone) << c.name;
    if (gone) {
      // git keeps its own entry for a linked worktree in the repository, named after the
      // worktree's folder; deleting the folder alone would leave that entry behind.
      EXPECT_FALSE(fs::exists(f.bare / "worktrees" / sid)) << c.name;
    }
    if (c.before == Before::folder) {
      EXPECT_TRUE(fs::exists(at / "mine.txt"));
    }
    // Two cases put a link to `elsewhere` at the place; a recursive delete that followed it would
    // take this file.
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt")) << c.name;
    EXPECT_TRUE(fs::exists(legacy / "notes.txt")) << c.name;
    auto rows = pool.fetch_optional("SELECT COUNT(*) AS n FROM migration_undo WHERE short_sid = ?", {sid},
                                    [](db::Row& r) { return r.int64("n"); });
    ASSERT_TRUE(rows && *rows);
    // Counted after the real removal, so the 1 shows both that the second note added no row and
    // that removal keeps the row.
    EXPECT_EQ(**rows, c.before == Before::nothing ? 1 : 0) << c.name;
  }
  // Names that are no short session id never reach the file system.
  for (const std::string bad : {"..", "../repos", "", "0123456789abc/x"}) {
    // Joined to the folder `w`, "../repos" would name the fixture's repos folder, which is checked
    // after the loop.
    EXPECT_FALSE(note_created_worktree(pool, f.home, bad)) << bad;
    EXPECT_FALSE(remove_created_worktree(pool, f.bare, f.home, bad, std::nullopt, false)) << bad;
  }
  EXPECT_TRUE(fs::exists(f.home / "repos"));
}

// The same sequence for copied files, except that the copy is compared with its source, which lies
// in a folder of its own so that the copy's folder can become empty.
TEST(CopiedFiles, OnlyACopyTheMigrationMadeAndThatStillEqualsItsSourceIsRemoved) {
  LegacyFixture f;
  ASSERT_TRUE(ensure_migration_tables(*f.db.pool));
  const auto& pool = *f.db.pool;
  const auto outside = f.home.parent_path() / "outside.txt";
  std::ofstream(outside) << "outside\n";
  struct Case {
    std::string name;
    bool existed;  // the copy's place was taken before the migration
    std::function<void(const fs::path&)> after;  // what becomes of the copy
    std::uint64_t removed;
    std::string left;  // the end of the reason it stays, if it stays
  };
  const std::vector<Case> cases = {
      {"as copied", false, nullptr, 1, ""},
      {"grown", false, [](const fs::path& copy) { std::ofstream(copy, std::ios::app) << "more\n"; }, 0,
       " changed since the migration; left alone"},
      {"now a link", false,
       [&](const fs::path& copy) {
         fs::remove(copy);
         fs::create_symlink(outside, copy);
       },
       0, " is no file inside the data folder; left alone"},
      {"gone", false, [](const fs::path& copy) { fs::remove(copy); }, 0, ""},
      {"there before", true, nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    const auto sid = ids::derive_short_sid("copy " + c.name);
    const auto source = f.data / "recordings" / ("legacy-" + sid) / "live.cast";
    const auto copy = f.data / "recordings" / sid / "live.cast";
    fs::create_directories(source.parent_path());
    std::ofstream(source) << "recording of " << c.name << "\n";
    fs::create_directories(copy.parent_path());
    if (c.existed) std::ofstream(copy) << "the app's own\n";
    ASSERT_TRUE(note_copied_file(pool, f.data, sid, source, copy));
    ASSERT_TRUE(note_copied_file(pool, f.data, sid, source, copy));  // once is enough
    // Made after both notes, which must find the place free; copy_file without options also fails
    // on an existing target, hence the condition.
    if (!c.existed) fs::copy_file(source, copy);
    if (c.after) c.after(copy);
    const bool before = fs::exists(fs::symlink_status(copy));
    auto dry = remove_copied_files(pool, f.data, sid, true);
    auto removal = remove_copied_files(pool, f.data, sid, false);
    ASSERT_TRUE(dry && removal) << c.name;
    EXPECT_EQ(dry->removed, c.removed) << c.name;
    EXPECT_EQ(removal->removed, c.removed) << c.name;
    if (c.left.empty()) {
      EXPECT_TRUE(removal->left.empty()) << c.name;
    } else {
      EXPECT_EQ(removal->left, std::vector<std::string>{"copy " + copy.string() + c.left}) << c.name;
    }
    // "now a link" counts as standing, since the link itself is looked at: `before` is true,
    // `removed` is 0, and the link must remain.
    EXPECT_EQ(fs::exists(fs::symlink_status(copy)), before && c.removed == 0) << c.name;
    // The folder of the copy goes when the copy leaves it empty.
    EXPECT_EQ(fs::exists(copy.parent_path()), c.removed == 0) << c.name;
    EXPECT_TRUE(fs::exists(source)) << c.name;
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(f.data / "recordings"));
  // A copy that would leave the data folder is refused.
  const auto sid = ids::derive_short_sid("copy outside");
  EXPECT_FALSE(note_copied_file(pool, f.data, sid, f.data / "recordings" / "a.cast", f.home.parent_path() / "b.cast"));
  // The opposite pair, with the copy inside the data folder and the source outside, is refused as
  // well.
  EXPECT_FALSE(note_copied_file(pool, f.data, sid, f.home.parent_path() / "a.cast", f.data / "recordings" / "b.cast"));
}

}  // namespace
}  // namespace quaverlin::migration::testing
