// The purge tool on a data folder built here: the application's real schema
// with legacy checkpoint rows, their checkpoint folders, and places outside
// the checkpoints root that the tool must never touch.
#include "purge_legacy/purge_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "db/pool.hpp"
#include "db/startup.hpp"
#include "migration_state/state_file_lock.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::purge_legacy {
namespace {

namespace fs = std::filesystem;

// Writes a file of exactly this many bytes, making its parent folders first, so the sizes in the
// reports can be worked out from the calls. A file already there is replaced.
void put(const fs::path& file, std::size_t bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(bytes, 'x');
}

// Elapsed times vary; everything else of a report is exact.
std::string without_times(const std::string& text) {
  // The unit has to stand right before a line end, so "freed in 1.5s" becomes "freed in <t>" while
  // sizes and counts earlier on the line are still compared exactly.
  static const std::regex kTime("[0-9]+(\\.[0-9]+)?(s|ms|µs|ns)\n");
  return std::regex_replace(text, kTime, "<t>\n");
}

struct PurgeOutput {
  int status = 0;
  std::string out;
  std::string err;
};

// Gives each test its own data folder and home below one temporary folder, with a database that
// has the real schema and one session, s1. Tests add checkpoint rows and files, call run() in this
// process, then compare the report, the remaining ids and the disk.
class PurgeToolTest : public ::testing::Test {
 protected:
  // env_ is initialised from data(), which reads tmp_, so tmp_ must stay declared before env_. The
  // home is redirected as well, so that the state file and run lock used are the test's own.
  PurgeToolTest() : env_("QUAVERLIN_DATA_DIR", data().string()) {
    env_.set("QUAVERLIN_HOME", home().string());
    fs::create_directories(data());
    // The migration classified s1 and will not convert it.
    write_state(R"("s1": {"shape": "skip", "status": "skipped"})");
    auto db = db::initialize_database(data());
    if (!db) throw std::runtime_error(db.error().display());
    pool_ = db->pool;
    // The session row names the project, agent config and environment, so those rows go in before
    // it.
    for (const char* sql :
         {"INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p', 'p', '/p', 't', 't')",
          "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
          "VALUES ('a', 'a', 'claude', 'claude', 't', 't')",
          "INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at) "
          "VALUES ('e', 'p', 'e', 'e', 't', 't')",
          "INSERT INTO sessions (id, agent_config_id, environment_id, project_id, branch_name, created_at, "
          "updated_at) VALUES ('s1', 'a', 'e', 'p', 'feature', 't', 't')"}) {
      exec(sql);
    }
  }
  // Lets go of the pool while the temporary folder holding its database file still exists.
  ~PurgeToolTest() override { pool_.reset(); }

  [[nodiscard]] fs::path data() const { return tmp_ / "data"; }
  [[nodiscard]] fs::path root() const { return data() / "checkpoints"; }
  [[nodiscard]] fs::path outside() const { return tmp_ / "outside"; }
  [[nodiscard]] fs::path home() const { return tmp_ / "home"; }
  [[nodiscard]] fs::path state_file() const { return home() / ".migration-state.json"; }

  // The migration's state file with these session entries.
  void write_state(const std::string& sessions) {
    // The argument is the raw JSON between the braces of "sessions". The file is truncated, so a
    // second call replaces the constructor's s1 entry too, and a test that still needs s1 must
    // list it again.
    fs::create_directories(home());
    std::ofstream(state_file(), std::ios::binary | std::ios::trunc)
        << R"({"version": 1, "started_at": "t", "sessions": {)" << sessions << "}}";
  }

  // ASSERT_TRUE returns from the function it stands in, so a failed statement ends this helper
  // alone: the test is marked failed but its next lines still run.
  void exec(const std::string& sql) {
    auto done = pool_->execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }
  // Inserts a ready checkpoint row without making any folder; tests pair it with put(). The values
  // are pasted into the SQL unescaped, so none may contain a single quote. An empty parent is
  // stored as NULL, an empty manifest as an empty string.
  void checkpoint(const std::string& id, const std::string& kind, const std::string& manifest,
                  const std::string& parent = "", const std::string& session = "s1") {
    exec("INSERT INTO session_checkpoints (id, session_id, parent_checkpoint_id, kind, status, head_oid, "
         "manifest_path, created_at) VALUES ('" + id + "', '" + session + "', " +
         (parent.empty() ? "NULL" : "'" + parent + "'") +
         ", '" + kind + "', 'ready', 'h', '" + manifest + "', 't')");
  }
  // A failed query yields a list with one odd entry rather than an empty one, so it cannot pass
  // for a table whose rows were all purged.
  std::vector<std::string> ids() {
    auto rows = pool_->fetch_all("SELECT id FROM session_checkpoints ORDER BY id", {},
                                 [](db::Row& row) { return row.text("id"); });
    return rows ? *rows : std::vector<std::string>{"<failed>"};
  }
  // Runs the purge in this process with captured streams. The folders are not arguments: they come
  // from the environment the fixture has set.
  PurgeOutput run(std::vector<std::string> args) {
    std::ostringstream out;
    std::ostringstream err;
    int status = run_purge(args, out, err);
    return {status, out.str(), err.str()};
  }
  // The exact opening of a report, up to and including the blank line. With no flag the mode is
  // DELETE, so run({}) really deletes.
  std::string header(bool dry) const {
    return "data dir: " + data().string() + "\ndatabase: " + (data() / "quaverlin.db").string() +
           "\nmode:     " + (dry ? "DRY RUN" : "DELETE") + "\n\n";
  }

  // Three legacy checkpoints inside the root (1500 + 500 and 48 bytes, one
  // under the fallback folder, one whose folder is gone), a wip checkpoint,
  // and rows naming places outside the root.
  void fill() {
    // c1 (1500 + 500) and c2 (48) make 2048 bytes, which the reports show as 2.00 KB. The 9 bytes
    // of w1 and the files outside must stay out of that sum.
    put(root() / "s1/c1/manifest.json", 1500);
    put(root() / "s1/c1/files/a", 500);
    put(root() / "s1/c2/x", 48);
    put(root() / "s1/w1/manifest.json", 9);
    put(outside() / "abs/manifest.json", 100);
    put(outside() / "rel/manifest.json", 100);
    put(outside() / "linked/manifest.json", 100);
    // The link's own path lies inside the root but leads outside, so a check of the path's text
    // alone would let x3 through.
    fs::create_directory_symlink(outside() / "linked", root() / "s1/link");
    checkpoint("c1", "auto_update", (root() / "s1/c1/manifest.json").string());
    // Without a manifest the folder is taken from the root, the session and the row's id: s1/c2.
    checkpoint("c2", "auto_update", "");
    // A relative manifest is resolved against the data folder. Nothing exists at s1/c3, so this
    // row counts as a missing folder.
    checkpoint("c3", "auto_update", "checkpoints/s1/c3/manifest.json", "c1");
    // w1 stays while its parent c1 is deleted, which lets the delete test look at what becomes of
    // the reference.
    checkpoint("w1", "wip", (root() / "s1/w1/manifest.json").string(), "c1");
    checkpoint("x1", "auto_update", (outside() / "abs/manifest.json").string());
    checkpoint("x2", "auto_update", "../outside/rel/manifest.json");
    checkpoint("x3", "auto_update", (root() / "s1/link/manifest.json").string());
    // From checkpoints/s1, three steps up pass checkpoints and data and reach the temporary
    // folder, so this names the same file as x1 although the text begins with the root.
    checkpoint("x4", "auto_update", (root() / "s1/../../../outside/abs/manifest.json").string());
    // A bare name leads to the row's own folder s1/x5, which does not exist: the second missing
    // folder besides c3.
    checkpoint("x5", "auto_update", "manifest.json");
  }
  // The size is compared as well as the presence: file_size throws for a file that is gone, and an
  // emptied file would not give 100.
  void expect_outside_untouched() {
    for (const char* file : {"abs/manifest.json", "rel/manifest.json", "linked/manifest.json"}) {
      EXPECT_EQ(fs::file_size(outside() / file), 100u) << file;
    }
  }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  std::shared_ptr<db::Pool> pool_;
};

// The run is a real delete, not a dry run, so it is the lack of auto_update rows that ends it
// early. The wip row and its file do not count as legacy.
TEST_F(PurgeToolTest, WithoutLegacyRowsNothingIsTouched) {
  put(root() / "s1/w1/manifest.json", 9);
  checkpoint("w1", "wip", (root() / "s1/w1/manifest.json").string());
  auto result = run({});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, header(false) + "legacy auto_update rows: 0\nnothing to purge.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ids(), (std::vector<std::string>{"w1"}));
  EXPECT_TRUE(fs::exists(root() / "s1/w1/manifest.json"));
}

TEST_F(PurgeToolTest, DryRunReportsWhatADeleteWouldDoAndChangesNothing) {
  fill();
  auto before = ids();
  auto result = run({"--verbose", "--dry-run"});
  EXPECT_EQ(result.status, 0) << result.err;
  // Eight rows are c1 to c3 and x1 to x5. c1 and c2 would be removed, c3 and x5 are missing, and
  // x1 to x4 lie outside and are in neither count.
  EXPECT_EQ(without_times(result.out),
            header(true) +
                "legacy auto_update rows: 8\n"
                "loaded 8 row metadata in <t>\n"
                "disk pass: 2 dirs would be removed, 2 dirs missing, 2.00 KB would be freed in <t>\n"
                "\n"
                "dry run only. re-run without --dry-run to commit.\n");
  EXPECT_THAT(result.err, ::testing::HasSubstr("warn: not touching "));
  EXPECT_EQ(ids(), before);
  EXPECT_TRUE(fs::exists(root() / "s1/c1/files/a"));
  EXPECT_TRUE(fs::exists(root() / "s1/c2/x"));
  expect_outside_untouched();
}

TEST_F(PurgeToolTest, DeleteRemovesFoldersInsideTheRootAndOnlyTheRowsWhoseFolderIsGone) {
  fill();
  auto result = run({});
  EXPECT_EQ(result.status, 0) << result.err;
  // Four rows go although two folders were removed: a row whose folder is already missing (c3, x5)
  // is deleted along with those whose folder was just removed (c1, c2).
  EXPECT_EQ(without_times(result.out),
            header(false) +
                "legacy auto_update rows: 8\n"
                "loaded 8 row metadata in <t>\n"
                "disk pass: 2 dirs removed, 2 dirs missing, 2.00 KB freed in <t>\n"
                "DB pass: 4 rows deleted in <t>\n"
                "VACUUM: completed in <t>\n"
                "\n"
                "done.\n");
  // The four rows naming existing places outside the root are named once each and stay.
  const std::string warn = "warn: not touching ";
  std::size_t warnings = 0;
  // Searching again from at + 1 steps past the match just counted; searching from at would find it
  // forever.
  for (auto at = result.err.find(warn); at != std::string::npos; at = result.err.find(warn, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 4u) << result.err;
  EXPECT_EQ(ids(), (std::vector<std::string>{"w1", "x1", "x2", "x3", "x4"}));
  EXPECT_FALSE(fs::exists(root() / "s1/c1"));
  EXPECT_FALSE(fs::exists(root() / "s1/c2"));
  EXPECT_TRUE(fs::exists(root() / "s1/w1/manifest.json"));
  EXPECT_TRUE(fs::is_symlink(root() / "s1/link"));
  expect_outside_untouched();
  // The wip checkpoint's parent was deleted: the reference is cleared.
  auto parent = pool_->fetch_optional("SELECT parent_checkpoint_id FROM session_checkpoints WHERE id = 'w1'", {},
                                      [](db::Row& row) { return row.optional_text("parent_checkpoint_id"); });
  // The optionals are nested: the query's result, then the row, then the column. This line proves
  // that w1 was found, so the nullopt below means a NULL column and not an absent row.
  ASSERT_TRUE(parent && *parent);
  EXPECT_EQ(**parent, std::nullopt);
}

// A manifest stored as a bare file name has no folder of its own: the
// checkpoints root's folder for the row is freed, not left behind a deleted
// row.
TEST_F(PurgeToolTest, ABareManifestNameFallsBackToTheRootsFolderForTheRow) {
  put(root() / "s1/b1/x", 1024);
  checkpoint("b1", "auto_update", "manifest.json");
  auto result = run({});
  EXPECT_EQ(result.status, 0) << result.err;
  // Had the row been treated as having no folder, the report would show one missing and s1/b1
  // would remain with no row pointing to it.
  EXPECT_THAT(result.out, ::testing::HasSubstr("disk pass: 1 dirs removed, 0 dirs missing"));
  EXPECT_FALSE(fs::exists(root() / "s1/b1"));
  EXPECT_TRUE(ids().empty());
}

TEST_F(PurgeToolTest, ALinkInsideAFolderIsRemovedButItsTargetStays) {
  put(root() / "s1/c1/manifest.json", 10);
  put(outside() / "target/keep", 100);
  fs::create_directory_symlink(outside() / "target", root() / "s1/c1/link");
  checkpoint("c1", "auto_update", (root() / "s1/c1/manifest.json").string());
  auto result = run({});
  EXPECT_EQ(result.status, 0) << result.err;
  // The freed size is the manifest's 10 bytes plus the length of the link's target path; the 100
  // bytes of the target are not in it. The ".00 B" ending holds while that sum is below 1024.
  EXPECT_THAT(without_times(result.out),
              ::testing::HasSubstr("disk pass: 1 dirs removed, 0 dirs missing, " +
                                   std::string(std::to_string(10 + (outside() / "target").string().size())) +
                                   ".00 B freed in <t>\n"));
  EXPECT_FALSE(fs::exists(root() / "s1/c1"));
  EXPECT_EQ(fs::file_size(outside() / "target/keep"), 100u);
}

// Rows whose folder is no checkpoint folder of their own: a link standing at
// its name (here to a wip checkpoint's folder), the session's folder itself,
// another session's, a folder holding the files of a checkpoint that stays (a
// wip one, one of a session still to migrate, one kept for its link). Nothing
// of them is removed and the rows stay; the ordinary row beside them goes.
TEST_F(PurgeToolTest, AFolderThatIsNoCheckpointsOwnIsLeftWithItsRow) {
  exec("INSERT INTO sessions (id, agent_config_id, environment_id, project_id, branch_name, created_at, updated_at) "
       "VALUES ('s2', 'a', 'e', 'p', 'b', 't', 't')");
  // s2 is still pending, so its row m2 is kept for the migration, and that is what later protects
  // the folder h2. s1 is repeated because the whole file is replaced.
  write_state(R"("s1": {"shape": "skip", "status": "skipped"}, "s2": {"shape": "pure", "status": "pending"})");
  put(root() / "s1/c1/manifest.json", 10);
  checkpoint("c1", "auto_update", (root() / "s1/c1/manifest.json").string());
  put(root() / "s1/w1/manifest.json", 9);
  checkpoint("w1", "wip", (root() / "s1/w1/manifest.json").string());
  put(root() / "s1/h1/w2/manifest.json", 9);
  checkpoint("w2", "wip", (root() / "s1/h1/w2/manifest.json").string());
  put(root() / "s1/h2/m2/manifest.json", 9);
  checkpoint("m2", "auto_update", (root() / "s1/h2/m2/manifest.json").string(), "", "s2");
  // l1 is a link inside h3, so its own row is kept. h3 is then kept in turn for holding it,
  // although h3 is an ordinary folder with a file of its own.
  put(root() / "s1/h3/keep", 9);
  fs::create_directory_symlink(root() / "s1/w1", root() / "s1/h3/l1");
  checkpoint("l1", "auto_update", (root() / "s1/h3/l1/manifest.json").string());
  fs::create_directory_symlink(root() / "s1/w1", root() / "s1/c9");
  put(root() / "s1/manifest.json", 9);
  put(root() / "s2/o1/manifest.json", 9);

  const std::string kept = " (row kept)\n";
  // One row that must be refused: the folder its manifest points to, the rest of the warning after
  // that path, and a file that must survive both runs.
  struct Case {
    const char* id;
    fs::path folder;
    std::string warning;
    fs::path stays;
  };
  const Case cases[] = {
      {"c9", root() / "s1/c9", ": a link, not the checkpoint's own folder" + kept, root() / "s1/w1/manifest.json"},
      {"m1", root() / "s1", ": outside the checkpoint folders of session s1 in " + root().string() + kept,
       root() / "s1/manifest.json"},
      {"o1", root() / "s2/o1", ": outside the checkpoint folders of session s1 in " + root().string() + kept,
       root() / "s2/o1/manifest.json"},
      {"h1", root() / "s1/h1", ": it holds the files of checkpoint w2, which stays" + kept,
       root() / "s1/h1/w2/manifest.json"},
      {"h2", root() / "s1/h2", ": it holds the files of checkpoint m2, which stays" + kept,
       root() / "s1/h2/m2/manifest.json"},
      {"h3", root() / "s1/h3", ": it holds the files of checkpoint l1, which stays" + kept, root() / "s1/h3/keep"},
  };
  // The manifest is always named directly inside the folder, so the folder under test is the
  // manifest's parent. For c9, h1, h2 and h3 no such file exists; the folder is judged even so.
  for (const auto& c : cases) checkpoint(c.id, "auto_update", (c.folder / "manifest.json").string());

  // The dry run has to come first, since it leaves everything in place for the delete. Both must
  // give the same warnings and the same 10 bytes for c1, so the preview is shown to agree with the
  // real run.
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "delete");
    auto result = run(dry ? std::vector<std::string>{"--dry-run"} : std::vector<std::string>{});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, ::testing::HasSubstr(dry ? "disk pass: 1 dirs would be removed, 0 dirs missing, 10.00 B"
                                                     : "disk pass: 1 dirs removed, 0 dirs missing, 10.00 B"));
    EXPECT_THAT(result.err, ::testing::HasSubstr("warn: not touching " + (root() / "s1/h3/l1").string() +
                                                 ": a link, not the checkpoint's own folder" + kept));
    for (const auto& c : cases) {
      EXPECT_THAT(result.err, ::testing::HasSubstr("warn: not touching " + c.folder.string() + c.warning)) << c.id;
      EXPECT_TRUE(fs::exists(c.stays)) << c.id;
    }
  }
  // The links themselves must remain, not just the w1 files they lead to.
  EXPECT_TRUE(fs::is_symlink(root() / "s1/c9"));
  EXPECT_TRUE(fs::is_symlink(root() / "s1/h3/l1"));
  EXPECT_FALSE(fs::exists(root() / "s1/c1"));
  // Of the eleven rows c1 alone is gone.
  EXPECT_EQ(ids(), (std::vector<std::string>{"c9", "h1", "h2", "h3", "l1", "m1", "m2", "o1", "w1", "w2"}));
}

TEST_F(PurgeToolTest, AProgressLineFollowsEveryThousandthFolder) {
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "c" + std::to_string(i);
    put(root() / "s1" / id / "m", 1);
    checkpoint(id, "auto_update", (root() / "s1" / id / "m").string());
  }
  // A row with a missing folder beside the thousand real ones. At one byte each the total is 1000,
  // still below 1024, so it is printed in bytes.
  checkpoint("gone", "auto_update", (root() / "s1/gone/m").string());
  auto result = run({"--dry-run"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, ::testing::HasSubstr("  ...1000 dirs processed, 1000.00 B would be freed so far\n"));
  EXPECT_THAT(without_times(result.out),
              ::testing::HasSubstr("disk pass: 1000 dirs would be removed, 1 dirs missing, 1000.00 B would be freed in <t>\n"));

  // There are still 1000 rows, but one is "gone" and just 999 have a folder. No progress line may
  // appear, which shows that missing folders do not count towards the thousand.
  exec("DELETE FROM session_checkpoints WHERE id = 'c999'");
  auto fewer = run({"--dry-run"});
  EXPECT_EQ(fewer.out.find("  ..."), std::string::npos);
}

TEST_F(PurgeToolTest, AFolderThatCannotBeRemovedIsNamedAndItsRowKept) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  put(root() / "s1/c1/locked/f", 10);
  put(root() / "s1/c2/m", 5);
  // The manifest file m was never written in c1. The folder exists, and that is enough for a
  // removal to be tried.
  checkpoint("c1", "auto_update", (root() / "s1/c1/m").string());
  checkpoint("c2", "auto_update", (root() / "s1/c2/m").string());
  // Read and execute without write: the folder can be listed and its file measured, but the file
  // cannot be deleted from it.
  fs::permissions(root() / "s1/c1/locked", fs::perms::owner_read | fs::perms::owner_exec);
  auto result = run({});
  // Write access is restored before the checks, so that the folder can be cleaned up whatever they
  // find.
  fs::permissions(root() / "s1/c1/locked", fs::perms::owner_all);
  // A folder that will not go is a warning, not a failure of the run: c2 is still removed and the
  // exit status stays 0.
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.err, ::testing::MatchesRegex("warn: failed to remove .*/s1/c1: .* \\(continuing\\)\n"));
  EXPECT_THAT(without_times(result.out),
              ::testing::HasSubstr("disk pass: 1 dirs removed, 0 dirs missing, 15.00 B freed in <t>\n"
                                   "DB pass: 1 rows deleted in <t>\n"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"c1"}));
}

TEST_F(PurgeToolTest, ADatabaseWithoutTheTableFailsAfterTheHeader) {
  pool_->execute("DROP TABLE session_shadow_ops").value();
  pool_->execute("DROP TABLE session_checkpoints").value();
  auto result = run({});
  EXPECT_EQ(result.status, 1);
  // The header is written before the table is first queried, so it is on standard output even
  // though the run fails.
  EXPECT_EQ(result.out, header(false));
  EXPECT_THAT(result.err, ::testing::StartsWith("Error: Database error: no such table: session_checkpoints"));
}

TEST_F(PurgeToolTest, ARowWhoseColumnsAreNotTextStopsTheRunBeforeAnyFolderIsTouched) {
  put(root() / "s1/c1/m", 5);
  checkpoint("c1", "auto_update", (root() / "s1/c1/m").string());
  // X'41' is a BLOB literal, and SQLite keeps it as a BLOB even in a text column, so reading
  // manifest_path as text fails.
  exec("INSERT INTO session_checkpoints (id, session_id, kind, status, head_oid, manifest_path, created_at) "
       "VALUES ('c2', 's1', 'auto_update', 'ready', 'h', X'41', 't')");
  auto result = run({});
  EXPECT_EQ(result.status, 1);
  // Counting the rows reads no manifest and still sees both. The error comes while loading them,
  // before the disk pass, so the valid row c1 keeps its folder too.
  EXPECT_THAT(result.out, ::testing::HasSubstr("legacy auto_update rows: 2\n"));
  EXPECT_THAT(result.out, ::testing::Not(::testing::HasSubstr("disk pass:")));
  EXPECT_THAT(result.err, ::testing::StartsWith("Error: Database error: "));
  EXPECT_THAT(result.err, ::testing::HasSubstr("manifest_path"));
  EXPECT_TRUE(fs::exists(root() / "s1/c1/m"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"c1", "c2"}));
}

TEST_F(PurgeToolTest, RowsOfSessionsTheMigrationMayStillConvertStay) {
  // s1 skipped by the migration, s2 waiting for it, s3 failed, s4 skipped by
  // the user (who may put it back in line), s5 not listed at all (a scan
  // limited to other sessions left it out).
  for (const char* id : {"s2", "s3", "s4", "s5"}) {
    exec(std::string("INSERT INTO sessions (id, agent_config_id, environment_id, project_id, branch_name, created_at, "
                     "updated_at) VALUES ('") + id + "', 'a', 'e', 'p', 'b', 't', 't')");
  }
  for (const char* id : {"s1", "s2", "s3", "s4", "s5"}) {
    // The row id is the session id behind "a-"; the loop near the end takes the session back out
    // with substr(2), so "a-s2" gives "s2".
    const std::string row = std::string("a-") + id;
    put(root() / id / row / "manifest.json", 10);
    checkpoint(row, "auto_update", (root() / id / row / "manifest.json").string(), "", id);
  }
  // s4 has the same status as s1, and its shape and flag set it apart, so "skipped" alone must not
  // release a session's rows. s5 is left out on purpose.
  write_state(R"("s1": {"shape": "skip", "status": "skipped"}, "s2": {"shape": "pure", "status": "pending"},
                 "s3": {"shape": "pure", "status": "failed"},
                 "s4": {"shape": "pure", "status": "skipped", "flags": ["startup-skip-accepted"]})");
  const std::vector<std::string> all = {"a-s1", "a-s2", "a-s3", "a-s4", "a-s5"};
  const std::vector<std::string> still_to_migrate = {"a-s2", "a-s3", "a-s4", "a-s5"};

  // While a migration runs, the purge touches nothing; its dry run reports.
  {
    // The lock is held until the block ends. The delete after it needs the lock to be free, so the
    // braces must stay.
    auto running = migration_state::RunLock::try_acquire(home());
    ASSERT_TRUE(running) << running.error().display();
    auto refused = run({});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "error: a migration run is in progress (" + (home() / ".migration-run.lock").string() +
                               "); run the purge once it has finished\n");
    EXPECT_EQ(ids(), all);
    // A dry run is let through while the lock is held, as it changes nothing.
    EXPECT_EQ(run({"--dry-run"}).status, 0);
  }

  auto result = run({});
  EXPECT_EQ(result.status, 0) << result.err;
  // Five rows are loaded and four are held back before the disk pass, so that pass sees a-s1
  // alone.
  EXPECT_THAT(without_times(result.out), ::testing::HasSubstr("loaded 5 row metadata in <t>\n"
                                                              "kept for sessions still to migrate: 4 rows\n"
                                                              "disk pass: 1 dirs removed, 0 dirs missing"));
  EXPECT_EQ(ids(), still_to_migrate);
  for (const auto& id : still_to_migrate) EXPECT_TRUE(fs::exists(root() / id.substr(2) / id)) << id;

  // Before the migration classified anything, every session may still be converted.
  fs::remove(state_file());
  // The state file is gone, and a missing one must not be read as "nothing left to migrate". The
  // four remaining rows are kept, the run ends without a disk pass, and this is still a success.
  auto unclassified = run({});
  EXPECT_EQ(unclassified.status, 0) << unclassified.err;
  EXPECT_THAT(unclassified.out, ::testing::HasSubstr("no migration state at " + state_file().string() +
                                                     ": every session may still be migrated\n"));
  EXPECT_THAT(unclassified.out,
              ::testing::HasSubstr("kept for sessions still to migrate: 4 rows\nnothing to purge.\n"));
  EXPECT_EQ(ids(), still_to_migrate);
}

// Stands outside the fixture, whose constructor would create the database that has to be missing
// here.
TEST(PurgeToolProgram, WithoutADatabaseItSaysSoOnStandardErrorAlone) {
  testing::TempDir tmp;
  platform::ProcessSpec spec;
  spec.program = PURGE_LEGACY_PROGRAM;
  spec.env["QUAVERLIN_DATA_DIR"] = tmp.path().string();
  auto out = platform::run_process(spec);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->stderr_text, "error: no DB at " + (tmp.path() / "quaverlin.db").string() + "\n");
  // Opening a SQLite file can create it, so this checks that the failed run left no empty database
  // behind.
  EXPECT_FALSE(fs::exists(tmp.path() / "quaverlin.db"));
}

TEST_F(PurgeToolTest, TheProgramRunsTheSameReportAndExitStatus) {
  fill();
  platform::ProcessSpec spec;
  spec.program = PURGE_LEGACY_PROGRAM;
  spec.args = {"--dry-run"};
  spec.env["QUAVERLIN_DATA_DIR"] = data().string();
  auto out = platform::run_process(spec);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
  // The two runs can be compared because the first was dry and left rows and folders as they were;
  // a delete would give the second one nothing to report.
  EXPECT_EQ(without_times(out->stdout_text), without_times(run({"--dry-run"}).out));
}

TEST_F(PurgeToolTest, TheProgramKeepsTheWorkOfSessionsAScanLimitedToAnotherProjectLeftOut) {
  // A scan with --project=p recorded only p's session; q's was never migrated.
  for (const char* sql :
       {"INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('q', 'q', '/q', 't', 't')",
        "INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at) "
        "VALUES ('f', 'q', 'f', 'f', 't', 't')",
        "INSERT INTO sessions (id, agent_config_id, environment_id, project_id, branch_name, created_at, "
        "updated_at) VALUES ('sq', 'a', 'f', 'q', 'b', 't', 't')"}) {
    exec(sql);
  }
  for (const char* session : {"s1", "sq"}) {
    const std::string row = std::string("a-") + session;
    put(root() / session / row / "manifest.json", 10);
    checkpoint(row, "auto_update", (root() / session / row / "manifest.json").string(), "", session);
  }
  // s1 is recorded as migrated this time, which frees its rows just as the skipped entry does. sq
  // is not in the file, and a session that is not listed counts as still to migrate.
  write_state(R"("s1": {"shape": "pure", "status": "migrated"})");
  platform::ProcessSpec spec;
  spec.program = PURGE_LEGACY_PROGRAM;
  spec.env["QUAVERLIN_DATA_DIR"] = data().string();
  // The program runs as a process of its own, so it is told both folders: one holds the database,
  // the other the state file that decides which rows may go.
  spec.env["QUAVERLIN_HOME"] = home().string();
  auto out = platform::run_process(spec);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
  EXPECT_EQ(ids(), (std::vector<std::string>{"a-sq"}));
  // The folder goes together with its row, and for sq both stay.
  EXPECT_FALSE(fs::exists(root() / "s1/a-s1"));
  EXPECT_TRUE(fs::exists(root() / "sq/a-sq/manifest.json"));
}

}  // namespace
}  // namespace quaverlin::purge_legacy
