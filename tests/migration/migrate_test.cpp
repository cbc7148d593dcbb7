// The tool on a legacy installation: scan, migrate, the refs, commits and
// rows it leaves, its start-up events, a dry run and the undo.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "db/forge_tokens.hpp"
#include "ids/short_sid.hpp"
#include "json/parse.hpp"
#include "legacy_fixture.hpp"
#include "startup_events.hpp"
#include "migration/session_refs.hpp"
#include "migration/workspace_replay.hpp"
#include "startup_migration/legacy_sessions.hpp"
#include "startup_migration/migration_tool.hpp"
#include "substrate/session_meta.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::migration::testing {
namespace {

constexpr const char* kPure = "11111111-1111-4111-8111-111111111111";
constexpr const char* kPrOnly = "22222222-2222-4222-8222-222222222222";
constexpr const char* kBranchOnly = "33333333-3333-4333-8333-333333333333";
constexpr const char* kProtected = "44444444-4444-4444-8444-444444444444";

std::string sid(const char* id) { return ids::derive_short_sid(id); }

// A pure session with a fork (c1 -> c2, c1 -> c3), a work-in-progress row,
// its current checkpoint inside the tree; a pull-request session, a branch
// session and one on the base branch.
void populate(LegacyFixture& f) {
  f.add_session({.id = kPure, .title = "Pure work", .branch_name = "feature/pure",
                 .current_checkpoint_id = "c1", .last_published_checkpoint_id = "c2"});
  f.add_checkpoint(kPure, {.id = "c1", .title = "First", .description = "Line one\nline two",
                           .created_at = "2024-05-01 10:00:00+02:00",
                           .operations = "[" + add_op("new.txt", "new\n") + "," +
                                         "{\"op\":\"Modify\",\"path\":\"a.txt\",\"content\":\"" + base64("ALPHA\n") +
                                         "\"}]",
                           .display_name = "  <Jane Doe>\r\n",
                           .manifest_members = ",\"cli_session_id\":\"old-cli\","
                                               "\"recording_delta_artifact\":{\"artifact_path\":\"artifacts/c1.cast\"},"
                                               "\"terminal_scrollback_artifact\":{\"artifact_path\":\"artifacts/c1.scroll\"},"
                                               "\"agent_session_artifacts\":[null,{\"artifact_path\":\"artifacts/c1.jsonl\"}]"});
  std::filesystem::create_directories(f.data / "artifacts");
  std::ofstream(f.data / "artifacts" / "c1.cast") << "[0.5, \"o\", \"hello\"]\n";
  std::ofstream(f.data / "artifacts" / "c1.scroll") << "scrolled";
  std::ofstream(f.data / "artifacts" / "c1.jsonl") << "{\"sessionId\":\"old-cli\",\"cwd\":\"/legacy\"}\n";
  f.add_checkpoint(kPure, {.id = "c2", .parent = "c1", .created_at = "2024-05-01T11:00:00+00:00",
                           .operations = "[{\"path\":\"src/lib.txt\",\"op\":\"Delete\"}]"});
  f.add_checkpoint(kPure, {.id = "c3", .parent = "c1", .title = "", .created_at = "2024-05-01T12:00:00+00:00",
                           .operations = "[" + add_op("dir/x.txt", "x\n") + "]"});
  f.add_checkpoint(kPure, {.id = "w1", .parent = "c2", .kind = "wip", .title = "Unsaved", .description = "   ",
                           .created_at = "2024-05-01T13:00:00+00:00",
                           .operations = "[" + add_op("wip.txt", "wip\n") + "]"});
  f.add_checkpoint(kPure, {.id = "w2", .parent = "c3", .kind = "auto_update", .created_at = "2024-05-01T14:00:00+00:00"});
  // The legacy workspace folder of the pure session, ahead of its current
  // checkpoint c1: a.txt changed, src/lib.txt deleted, notes.txt new.
  const auto workspace = f.data / "workspaces" / kPure;
  std::filesystem::create_directories(workspace);
  std::ofstream(workspace / "a.txt") << "dirty\n";
  std::ofstream(workspace / "new.txt") << "new\n";
  std::ofstream(workspace / "notes.txt") << "notes\n";
  std::filesystem::create_symlink("a.txt", workspace / "link");
  std::filesystem::create_directories(f.data / "recordings" / kPure);
  std::ofstream(f.data / "recordings" / kPure / "live.cast") << "{\"version\": 2}\n";
  f.git({"branch", "feature/x", "main"});
  f.add_session({.id = kPrOnly, .title = "PR", .branch_name = "feature/x", .pr_number = 7});
  f.add_session({.id = kBranchOnly, .title = "Topic", .branch_name = "topic"});
  f.add_session({.id = kProtected, .title = "On main", .branch_name = " main "});
  f.add_checkpoint(kProtected, {.id = "m1", .created_at = "2024-05-02T10:00:00+00:00", .operations = "[]"});
}

TEST(MigrateTool, ScanReportsEveryShapeAndThePlan) {
  LegacyFixture f;
  populate(f);
  const auto scan = f.run({"scan", "--verbose"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  EXPECT_NE(scan.out.find("subcommand:  scan\nmode:        LIVE\n\n"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("scanning 4 sessions...\n"), std::string::npos);
  EXPECT_NE(scan.out.find("\n== Totals ==\n  total    4\n  live     4\n  deleted  0\n"), std::string::npos);
  EXPECT_NE(scan.out.find("  branch-only             1     (1 live, 0 deleted)\n"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("  pr-only                 1     (1 live, 0 deleted)\n"), std::string::npos);
  EXPECT_NE(scan.out.find("  pure                    1     (1 live, 0 deleted)\n"), std::string::npos);
  EXPECT_NE(scan.out.find("  skip                    1     (1 live, 0 deleted)\n"), std::string::npos);
  EXPECT_NE(scan.out.find("  no-metadata           2\n  protected-branch      1\n"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("\n== Per-session plan ==\n\n  [branch-only]\n    " + std::string(kBranchOnly) + " -> " +
                              sid(kBranchOnly) + " | Topic | branch:topic | acme/app | bare:ok [no-metadata]\n"),
            std::string::npos)
      << scan.out;
  EXPECT_EQ(scan.out.find(kProtected + std::string(" -> ")), std::string::npos);
  EXPECT_NE(scan.out.find("\nscanned in "), std::string::npos);
  const auto state = state_text(f);
  EXPECT_NE(state.find("\"shape\": \"pure\""), std::string::npos);
  EXPECT_NE(state.find("\"last_scan_at\": \"20"), std::string::npos);
  // A second scan carries on from the state file, with no flag to ask for it.
  const auto again = f.run({"scan"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(state_text(f).find("\"shape\": \"pure\""), std::string::npos);
}

TEST(MigrateTool, MigratesChainsAndNativeSessionsIntoRefsCommitsAndSplitRows) {
  LegacyFixture f;
  populate(f);
  ASSERT_EQ(f.run({"scan"}).status, 0);
  const auto run = f.run({"migrate", "--resume", "--verbose"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_NE(run.out.find("migrate target count: 3 local + 0 mirror-only\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  migrated " + std::string(kPure) +
                         " 3 cps materialized, 2 line(s) | finalized 1 WIP ref(s), 4 unsaved workspace path(s) | split: 5 "
                         "checkpoint(s), 0 shadow-op(s), 0 "
                         "base-merge-log row(s), 0 guest-agent row(s) snapshotted\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\n== Results ==\n  migrated            3\n"), std::string::npos) << run.out;

  const auto refs = f.refs();
  const std::string prefix = "refs/quaverlin/sessions/" + sid(kPure) + "/";
  const auto c1 = refs.at(prefix + "lines/" + ids::derive_short_sid("c1"));
  const auto c2 = refs.at(prefix + "lines/" + ids::derive_short_sid("c2"));
  const auto c3 = refs.at(prefix + "lines/" + ids::derive_short_sid("c3"));
  EXPECT_EQ(refs.at(prefix + "published"), c2);
  EXPECT_TRUE(refs.contains(prefix + "meta"));
  EXPECT_EQ(f.git({"rev-parse", c2 + "^", c3 + "^", c1 + "^"}), c1 + "\n" + c1 + "\n" + f.base_oid + "\n");
  EXPECT_EQ(f.git({"log", "-1", "--format=%B", c1}),
            "First\n\nLine one\nline two\n\nQuaverlin-Migrated-From-Checkpoint: c1\nQuaverlin-Kind: manual\n\n");
  EXPECT_EQ(f.git({"log", "-1", "--format=%B", c2}),
            "checkpoint c2\n\nQuaverlin-Migrated-From-Checkpoint: c2\nQuaverlin-Kind: manual\n\n");
  EXPECT_EQ(f.git({"log", "-1", "--format=%an <%ae> %at %ad", "--date=iso-strict", c1}),
            "Jane Doe <Jane-Doe@migrate.quaverlin.invalid> 1714550400 2024-05-01T08:00:00+00:00\n");
  EXPECT_EQ(f.git({"log", "-1", "--format=%an", c2}), "Migrating Tester\n");
  // Each tree is its parent's with the delta's paths; the link stays a link.
  EXPECT_EQ(f.git({"ls-tree", "-r", "--format=%(objectmode) %(path)", c3}),
            "100644 a.txt\n100644 dir/x.txt\n120000 link\n100644 new.txt\n100644 src/lib.txt\n");
  EXPECT_EQ(f.git({"ls-tree", "-r", "--format=%(path)", c2}), "a.txt\nlink\nnew.txt\n");
  EXPECT_EQ(f.git({"show", c1 + ":a.txt"}), "ALPHA\n");
  // Each checkpoint's payload, over its parent's: c2 keeps what c1 stored.
  for (const auto& commit : {c1, c2}) {
    EXPECT_EQ(f.git({"ls-tree", "-r", "--name-only", prefix + "payloads/" + commit}),
              "agent-history/0001.jsonl\nmetadata.json\nrecording/0001.cast\nscrollback\n")
        << commit;
  }
  EXPECT_NE(f.git({"show", prefix + "payloads/" + c2 + ":metadata.json"}).find(c2), std::string::npos);
  EXPECT_TRUE(f.git({"ls-tree", "-r", "--name-only", prefix + "payloads/" + c3}).find("scrollback") !=
              std::string::npos);

  // The work in progress that changed files became a commit on its parent's;
  // the one that changed nothing did not.
  const auto wip = refs.at("refs/quaverlin/wip/" + sid(kPure) + "/" + ids::derive_short_sid("w1"));
  EXPECT_EQ(f.git({"rev-parse", wip + "^"}), c2 + "\n");
  EXPECT_EQ(f.git({"log", "-1", "--format=%B", wip}),
            "Unsaved\n\nQuaverlin-Migrated-From-Checkpoint: w1\nQuaverlin-Kind: wip\nQuaverlin-Legacy-Kind: wip\n\n");
  EXPECT_FALSE(refs.contains("refs/quaverlin/wip/" + sid(kPure) + "/" + ids::derive_short_sid("w2")));
  const auto meta = f.git({"show", prefix + "meta:meta.json"});
  EXPECT_TRUE(meta.starts_with("{\n  \"schema_version\": 1,\n  \"session_id\": \"" + std::string(kPure) + "\",\n"))
      << meta;
  EXPECT_NE(meta.find("\"source\": \"branch:feature/pure\""), std::string::npos);
  EXPECT_NE(meta.find("\"migrated_by\": \"Migrating Tester\"\n}"), std::string::npos);
  EXPECT_EQ(f.git({"log", "-1", "--format=%B", prefix + "meta"}),
            "session meta (migrated from " + std::string(kPure) + ")\n\nshort_sid: " + sid(kPure) +
                "\nlegacy_uuid: " + kPure + "\nleaf_count: 2\n\n");

  const std::string pr = "refs/quaverlin/sessions/" + sid(kPrOnly) + "/";
  EXPECT_EQ(refs.at(pr + "lines/" + sid(kPrOnly)), f.base_oid);
  EXPECT_EQ(refs.at(pr + "published"), f.base_oid);
  const std::string branch = "refs/quaverlin/sessions/" + sid(kBranchOnly) + "/";
  EXPECT_EQ(refs.at(branch + "lines/" + sid(kBranchOnly)), f.base_oid);
  EXPECT_FALSE(refs.contains(branch + "published"));
  for (const auto& [name, id] : refs) EXPECT_EQ(name.find(sid(kProtected)), std::string::npos) << name;

  // The unsaved legacy workspace now lies in the session's worktree, on the
  // line of its current checkpoint.
  const auto worktree = f.home / "w" / sid(kPure);
  EXPECT_EQ(quaverlin::testing::run_git(worktree, {"status", "--porcelain", "--untracked-files=all"}),
            " M a.txt\n D src/lib.txt\n?? notes.txt\n");
  EXPECT_EQ(quaverlin::testing::run_git(worktree, {"rev-parse", "HEAD"}), c1 + "\n");
  EXPECT_TRUE(std::filesystem::is_symlink(worktree / "link"));
  EXPECT_TRUE(std::filesystem::exists(f.data / "recordings" / sid(kPure) / "live.cast"));

  // The legacy rows moved into the v2 tables, each with its five snapshots.
  auto count = [&](const std::string& sql, const std::string& value) {
    auto n = f.db.pool->fetch_optional(sql, {value}, [](db::Row& r) { return r.int64("n"); });
    EXPECT_TRUE(n);
    return n ? n->value_or(-1) : -1;
  };
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE id = ?", kPure), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE id = ?", kProtected), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM migration_undo WHERE short_sid = ? AND source_table NOT IN "
                  "('worktree', 'data_file', 'line_tips')",
                  sid(kPure)),
            5);
  // The worktree and the recording copy the migration made are on record for the undo.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM migration_undo WHERE short_sid = ? AND source_table = 'worktree'",
                  sid(kPure)),
            1);
  EXPECT_EQ(count("SELECT row_data = '{\"path\":\"recordings/" + sid(kPure) + "/live.cast\",\"source\":\"recordings/" +
                      kPure + "/live.cast\"}' AS n FROM migration_undo WHERE short_sid = ? AND source_table = 'data_file'",
                  sid(kPure)),
            1);
  auto v2 = f.db.pool->fetch_optional(
      "SELECT s.cli_session_id AS cli, t.current_checkpoint_id AS cur, t.last_published_checkpoint_id AS pub, "
      "hex(s.terminal_scrollback) AS scroll FROM sessions_v2 s JOIN session_transactional_state_v2 t ON t.id = s.id "
      "WHERE s.id = ?",
      {sid(kPure)}, [](db::Row& r) {
        return std::vector<std::optional<std::string>>{r.optional_text("cli"), r.optional_text("cur"),
                                                       r.optional_text("pub"), r.optional_text("scroll")};
      });
  ASSERT_TRUE(v2 && *v2);
  EXPECT_EQ((**v2)[0]->size(), 36u);  // the agent CLI id the migrated session resumes under
  EXPECT_EQ((**v2)[1], c1);           // the worktree stands at the current checkpoint
  EXPECT_EQ((**v2)[2], c2);
  EXPECT_EQ((**v2)[3], "00FF10");
  const auto state = state_text(f);
  EXPECT_NE(state.find("\"status\": \"migrated\""), std::string::npos);

  // A second run finds everything done.
  const auto again = f.run({"migrate", "--resume", "--session=" + std::string(kPure)});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(f.refs(), refs);

  // A meta written without the agent CLI id (as by an older migration) is
  // repaired on the next run, on top of the old one.
  auto stored = substrate::read_session_meta(f.bare, sid(kPure));
  ASSERT_TRUE(stored);
  const auto expected_cli = stored->cli_session_id;
  stored->cli_session_id.reset();
  ASSERT_TRUE(repair_session_meta(f.bare, sid(kPure), *stored, "older meta"));
  ASSERT_EQ(f.run({"migrate", "--resume", "--session=" + std::string(kPure)}).status, 0);
  EXPECT_EQ(f.git({"log", "-2", "--format=%s", prefix + "meta"}), "session meta repair: claude-code cli_session_id\nolder meta\n");
  EXPECT_EQ(substrate::read_session_meta(f.bare, sid(kPure))->cli_session_id, expected_cli);
}

TEST(MigrateTool, ReplayingTheWorkspaceAgainKeepsWhatChangedSinceAndNeverWritesThroughALink) {
  LegacyFixture f;
  populate(f);
  ASSERT_EQ(f.run({"--app-startup-json"}).status, 0);
  const auto worktree = f.home / "w" / sid(kPure);
  std::ofstream(worktree / "a.txt", std::ios::trunc) << "edited after the migration\n";
  std::ofstream(worktree / "later.txt") << "added after the migration\n";
  std::filesystem::remove(worktree / "notes.txt");
  auto again = replay_legacy_workspace(*f.db.pool, kPure, sid(kPure), f.bare, f.home, f.data, std::string("c1"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, 1u);  // notes.txt comes back; nothing the user changed is touched
  std::ifstream edited(worktree / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(edited), {}), "edited after the migration\n");
  EXPECT_TRUE(std::filesystem::exists(worktree / "later.txt"));

  // A link of the legacy workspace to a folder outside it comes over as the
  // link itself: nothing of what it points at is read or written.
  const auto beyond = f.data.parent_path() / "beyond";
  std::filesystem::create_directories(beyond / "inner");
  std::ofstream(beyond / "inner" / "secret.txt") << "secret\n";
  std::filesystem::create_directory_symlink(beyond, f.data / "workspaces" / kPure / "out");
  const auto digest = LegacyFixture::tree_digest(beyond);
  const auto top_names = [](const std::filesystem::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) found.insert(entry.path().filename());
    return found;
  };
  const auto names = top_names(f.data.parent_path());
  auto linked = replay_legacy_workspace(*f.db.pool, kPure, sid(kPure), f.bare, f.home, f.data, std::string("c1"));
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(*linked, 1u);
  EXPECT_TRUE(std::filesystem::is_symlink(worktree / "out"));
  EXPECT_EQ(std::filesystem::read_symlink(worktree / "out"), beyond);
  EXPECT_EQ(LegacyFixture::tree_digest(beyond), digest);
  EXPECT_EQ(top_names(f.data.parent_path()), names) << "the replay wrote beside the worktree's folders";
  std::filesystem::remove(f.data / "workspaces" / kPure / "out");
  std::filesystem::remove(worktree / "out");

  // A folder of the legacy workspace where the worktree holds a link to
  // elsewhere: nothing is written through the link.
  const auto outside = f.data.parent_path() / "elsewhere";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(f.data / "workspaces" / kPure / "docs");
  std::ofstream(f.data / "workspaces" / kPure / "docs" / "x.txt") << "x\n";
  std::filesystem::create_directory_symlink(outside, worktree / "docs");
  auto refused = replay_legacy_workspace(*f.db.pool, kPure, sid(kPure), f.bare, f.home, f.data, std::string("c1"));
  EXPECT_FALSE(refused);
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// A checkpoint, or a work-in-progress row, whose delta turns a file into a
// folder or a folder into a file converts to what its folder then holds.
TEST(MigrateTool, ADeltaThatTurnsAFileIntoAFolderOrBackConverts) {
  struct Case {
    const char* name;
    std::string operations;
    std::string added;  // the file the delta adds
    const char* tree;   // "git ls-tree -r" of the converted checkpoint
  };
  const std::vector<Case> cases = {
      {"file to folder", "[{\"op\":\"Delete\",\"path\":\"a.txt\"}," + add_op("a.txt/inner.txt", "x\n") + "]",
       "a.txt/inner.txt", "100644 a.txt/inner.txt\n120000 link\n100644 one.txt\n100644 src/lib.txt\n"},
      {"folder to file", "[{\"op\":\"Delete\",\"path\":\"src/lib.txt\"}," + add_op("src", "x\n") + "]", "src",
       "100644 a.txt\n120000 link\n100644 one.txt\n100644 src\n"},
      {"link to folder", "[{\"op\":\"Delete\",\"path\":\"link\"}," + add_op("link/inner.txt", "x\n") + "]",
       "link/inner.txt", "100644 a.txt\n100644 link/inner.txt\n100644 one.txt\n100644 src/lib.txt\n"},
  };
  const auto check = [](const Case& c, const std::string& kind) {
    const std::string label = std::string(c.name) + ", " + kind;
    LegacyFixture f;
    f.add_session({.id = kPure, .title = "Kinds", .branch_name = "feature/kinds", .current_checkpoint_id = "c1"});
    f.add_checkpoint(kPure, {.id = "c1", .operations = "[" + add_op("one.txt", "one\n") + "]"});
    f.add_checkpoint(kPure, {.id = "c2", .parent = "c1", .kind = kind, .created_at = "2024-05-01T11:00:00+00:00",
                             .operations = c.operations});
    const auto run = f.run({"migrate"});
    ASSERT_EQ(run.status, 0) << label << run.err << run.out;
    const auto state = state_text(f);
    EXPECT_NE(state.find("\"status\": \"migrated\""), std::string::npos) << label << state;
    const auto refs = f.refs();
    const auto ref = (kind == "manual" ? "refs/quaverlin/sessions/" + sid(kPure) + "/lines/"
                                       : "refs/quaverlin/wip/" + sid(kPure) + "/") +
                     ids::derive_short_sid("c2");
    ASSERT_TRUE(refs.contains(ref)) << label;
    EXPECT_EQ(f.git({"ls-tree", "-r", "--format=%(objectmode) %(path)", refs.at(ref)}), c.tree) << label;
    EXPECT_EQ(f.git({"show", refs.at(ref) + ":" + c.added}), "x\n") << label;
  };
  for (const auto& c : cases) {
    for (const std::string kind : {"manual", "auto_update"}) check(c, kind);
  }
}

// A legacy delta that captured git's folder of a nested clone or the
// program's own folder: neither reaches a checkpoint or a work in progress
// commit, at any depth, and the session converts.
TEST(MigrateTool, ADeltasPathsUnderGitOrTheProgramsFolderAreLeftOutOfTheConvertedCommits) {
  const std::string operations = "[" + add_op(".zorv/x", "x\n") + "," + add_op("sub/.git/config", "[core]\n") + "," +
                                 add_op("sub/deep/.zorv/recording/y", "y\n") + "," + add_op(".git", "g\n") + "," +
                                 add_op("sub/kept.txt", "kept\n") + "]";
  for (const std::string kind : {"manual", "auto_update"}) {
    SCOPED_TRACE(kind);
    LegacyFixture f;
    f.add_session({.id = kPure, .title = "Clones", .branch_name = "feature/clones", .current_checkpoint_id = "c1"});
    f.add_checkpoint(kPure, {.id = "c1", .operations = "[" + add_op("one.txt", "one\n") + "]"});
    f.add_checkpoint(kPure, {.id = "c2", .parent = "c1", .kind = kind, .created_at = "2024-05-01T11:00:00+00:00",
                             .operations = operations});
    const auto run = f.run({"migrate"});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    const auto state = state_text(f);
    EXPECT_NE(state.find("\"status\": \"migrated\""), std::string::npos) << state << run.out;
    const auto refs = f.refs();
    const auto ref = (kind == "manual" ? "refs/quaverlin/sessions/" + sid(kPure) + "/lines/"
                                       : "refs/quaverlin/wip/" + sid(kPure) + "/") +
                     ids::derive_short_sid("c2");
    ASSERT_TRUE(refs.contains(ref)) << run.out;
    EXPECT_EQ(f.git({"ls-tree", "-r", "--format=%(path)", refs.at(ref)}),
              "a.txt\nlink\none.txt\nsrc/lib.txt\nsub/kept.txt\n");
  }
}

TEST(MigrateTool, StartUpModePrintsOnlyEventLinesInTheirOrder) {
  LegacyFixture f;
  populate(f);
  const auto run = f.run({"--app-startup-json"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  std::vector<std::string> events;
  while (std::getline(lines, line)) {
    auto value = json::parse(line);
    ASSERT_TRUE(value && value->is_object()) << line;
    const auto& object = value->as_object();
    ASSERT_EQ(object.size(), 3u);
    EXPECT_EQ(object.begin()->first, "event");
    EXPECT_TRUE(object.find("timestamp")->as_string().ends_with("+00:00"));
    events.push_back(object.find("event")->as_string());
    if (events.back() == "session_finished") {
      const auto& payload = object.find("payload")->as_object();
      std::vector<std::string> keys;
      for (const auto& [key, v] : payload) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "shape", "title", "branchName", "projectId", "flags",
                                                "mirrorOnly", "status", "note", "processed", "total"}));
      EXPECT_EQ(payload.find("status")->as_string(), "migrated") << line;
    }
    if (events.back() == "migrate_finished") {
      EXPECT_NE(line.find("\"summary\":{\"local_targets\":3,\"mirror_only_targets\":0,\"results\":{\"migrated\":3},"
                      "\"waiting_for_network\":0}"),
                std::string::npos)
          << line;
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{"started", "scan_started", "scan_finished", "migrate_started",
                                              "session_started", "session_finished", "session_started",
                                              "session_finished", "session_started", "session_finished",
                                              "migrate_finished", "finished"}));
  EXPECT_NE(run.out.find("{\"event\":\"started\""), std::string::npos);
  EXPECT_NE(run.out.find("\"payload\":{\"dryRun\":false,\"push\":false,\"includeDeleted\":false}}\n"),
            std::string::npos);
}

// Origin answers without a stored account of its host (an SSH agent, a
// credential helper, a public repository): as with origin out of reach, each
// session is converted on this device and only its push waits, holding no
// start-up; a run once an account is stored pushes it.
TEST(MigrateTool, PushWithoutAStoredAccountConvertsHereAndPushesOnceOneIsStored) {
  LegacyFixture f;
  populate(f);
  const std::vector<const char*> converted = {kPure, kPrOnly, kBranchOnly};
  const auto on_origin = [&] {
    return quaverlin::testing::run_git(f.upstream, {"for-each-ref", "--format=%(refname)", "refs/quaverlin/"});
  };
  const auto run = f.run({"--app-startup-json", "--push"});
  ASSERT_EQ(run.status, 0) << run.err;
  startup_migration::FailureTally tally;
  const auto finished = finished_sessions(run, tally);
  EXPECT_TRUE(tally.empty()) << run.out;
  for (const char* id : converted) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(finished.contains(id)) << run.out;
    const auto& payload = finished.at(id);
    EXPECT_EQ(payload.find("status")->as_string(), "migrated") << run.out;
    const auto* waiting = payload.find("waiting");
    ASSERT_NE(waiting, nullptr) << run.out;
    EXPECT_EQ(waiting->as_string(),
              "no stored Git provider account matches the bare repo's origin host; converted on this device, the "
              "push waits for a run with one");
    EXPECT_TRUE(f.refs().contains("refs/quaverlin/sessions/" + sid(id) + "/meta"));
  }
  EXPECT_EQ(on_origin(), "");
  EXPECT_NE(state_text(f).find("\"waits-for-network\""), std::string::npos) << state_text(f);
  // Still to migrate for the application, as a session waiting for origin is.
  EXPECT_EQ(startup_migration::count_legacy_sessions(*f.db.pool, f.home).value_or(-1), 3);

  ASSERT_TRUE(db::insert_forge_token(f.db, {.id = "t1", .hostname = "127.0.0.1:" + std::to_string(f.server->port()),
                                            .forge_type = "github", .token = "forge-secret"}));
  const auto pushed = f.run({"--app-startup-json", "--push"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  const auto again = finished_sessions(pushed, tally);
  EXPECT_TRUE(tally.empty()) << pushed.out;
  const auto refs = on_origin();
  for (const char* id : converted) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(again.contains(id)) << pushed.out;
    EXPECT_EQ(again.at(id).find("status")->as_string(), "migrated") << pushed.out;
    EXPECT_EQ(again.at(id).find("waiting"), nullptr) << pushed.out;
    EXPECT_NE(refs.find("refs/quaverlin/sessions/" + sid(id) + "/meta\n"), std::string::npos) << refs;
  }
  EXPECT_EQ(state_text(f).find("\"waits-for-network\""), std::string::npos) << state_text(f);
  EXPECT_EQ(startup_migration::count_legacy_sessions(*f.db.pool, f.home).value_or(-1), 0);
}

TEST(MigrateTool, RunsThatCannotStartEndWithTheirStatusAndNoEvent) {
  LegacyFixture f;
  // Nothing to migrate is no error: the scan a first migrate makes finds nothing.
  const auto empty = f.run({"migrate"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_NE(empty.out.find("migrate target count: 0 local + 0 mirror-only\n"), std::string::npos) << empty.out;
  const auto unknown = f.run({"frobnicate", "--restart"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: unknown subcommand: frobnicate\n       valid: scan | migrate | undo\n");
  EXPECT_NE(unknown.out.find("subcommand:  frobnicate\n"), std::string::npos);
  quaverlin::testing::ScopedEnv elsewhere("QUAVERLIN_DATA_DIR", (f.home / "nowhere").string());
  const auto no_db = f.run({"--app-startup-json"});
  EXPECT_EQ(no_db.status, 1);
  EXPECT_EQ(no_db.out, "");
  EXPECT_EQ(no_db.err, "error: no DB at " + (f.home / "nowhere" / "quaverlin.db").string() + "\n");
}

TEST(MigrateTool, AMirrorRowWhoseProjectIsNotHereIsDeferredAndNotTakenUpAgain) {
  LegacyFixture f;
  ASSERT_TRUE(f.db.pool->execute("INSERT INTO convex_session_mirror (convex_session_id, org_id, canonical_project_id, "
                                 "branch_name) VALUES ('cs9', 'other-org', 'cp9', 'far/away')",
                                 {}));
  f.add_session({.id = kProtected, .title = "On main", .branch_name = "main"});  // classified, never converted
  ASSERT_EQ(f.run({"scan"}).status, 0);
  const auto run = f.run({"migrate", "--resume"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("migrate target count: 0 local + 1 mirror-only\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  deferred mirror-only:cs9 project for cs9 not imported on this device\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  deferred            1\n"), std::string::npos);
  const auto state = state_text(f);
  EXPECT_NE(state.find("\"cs9\": {\n      \"project_id\": null,\n      \"title\": null,\n      \"branch_name\": "
                       "\"far/away\",\n      \"shape\": \"mirror-only\",\n      \"flags\": [],\n      \"status\": "
                       "\"skipped\",\n      \"error\": null"),
            std::string::npos)
      << state;
  const auto again = f.run({"migrate", "--resume"});
  EXPECT_NE(again.out.find("migrate target count: 0 local + 0 mirror-only\n"), std::string::npos) << again.out;
}

TEST(MigrateTool, AMirrorRowOfALocalSessionIsNeverTakenUpAsMirrorOnly) {
  struct Case {
    const char* name;
    bool backend_id_column;  // later legacy versions keep the session's backend id
    std::optional<std::string> branch;
  };
  for (const Case& c :
       {Case{"matched by branch", false, "feature/mirrored"}, Case{"matched by backend id", true, std::nullopt}}) {
    LegacyFixture f;
    const auto exec = [&](const std::string& sql) { ASSERT_TRUE(f.db.pool->execute(sql, {})) << sql; };
    exec("UPDATE projects SET org_id = 'org1', convex_project_id = 'cp1' WHERE id = 'p1'");
    if (c.backend_id_column) exec("ALTER TABLE sessions ADD COLUMN convex_session_id TEXT");
    f.add_session({.id = kPure, .title = "Synced", .branch_name = c.branch});
    f.add_checkpoint(kPure, {.id = "c1", .operations = "[" + add_op("one.txt", "one\n") + "]"});
    if (c.backend_id_column) exec("UPDATE sessions SET convex_session_id = 'cs1'");
    ASSERT_TRUE(f.db.pool->execute("INSERT INTO convex_session_mirror (convex_session_id, org_id, "
                                   "canonical_project_id, agent_type, branch_name) "
                                   "VALUES ('cs1', 'org1', 'cp1', 'claude-code', ?)",
                                   {c.branch}));
    EXPECT_EQ(startup_migration::count_legacy_session_rows(*f.db.pool).value_or(-1), 1) << c.name;
    const auto first = f.run({"migrate"});
    ASSERT_EQ(first.status, 0) << c.name << first.err;
    EXPECT_NE(first.out.find("migrate target count: 1 local + 0 mirror-only\n"), std::string::npos)
        << c.name << first.out;
    EXPECT_NE(first.out.find("  migrated            1\n"), std::string::npos) << c.name << first.out;
    // Split, the session stands for its mirror row from the undo log.
    EXPECT_EQ(startup_migration::count_legacy_session_rows(*f.db.pool).value_or(-1), 0) << c.name;
    const auto again = f.run({"migrate"});
    ASSERT_EQ(again.status, 0) << c.name << again.err;
    EXPECT_NE(again.out.find("migrate target count: 0 local + 0 mirror-only\n"), std::string::npos)
        << c.name << again.out;
    EXPECT_EQ(state_text(f).find("\"cs1\""), std::string::npos) << c.name;
  }
}

// The application's count says what the tool would take up: a row of the
// backend's mirror counts exactly when the tool takes it up as a session
// known only from there, and an OpenCode one is neither counted nor taken up.
TEST(MigrateTool, TheApplicationCountsTheMirrorRowsTheToolTakesUp) {
  struct Case {
    std::optional<std::string> agent;
    int taken_up;
  };
  for (const Case& c : {Case{"opencode", 0}, Case{"codex", 1}, Case{std::nullopt, 1}}) {
    const std::string name = c.agent.value_or("no agent");
    LegacyFixture f;
    ASSERT_TRUE(f.db.pool->execute("UPDATE projects SET org_id = 'org1', convex_project_id = 'cp1' WHERE id = 'p1'", {}));
    ASSERT_TRUE(f.db.pool->execute("INSERT INTO convex_session_mirror (convex_session_id, org_id, canonical_project_id, "
                                   "agent_type, branch_name) VALUES ('cs1', 'org1', 'cp1', ?, 'remote/only')",
                                   {c.agent}));
    EXPECT_EQ(startup_migration::count_legacy_sessions(*f.db.pool, f.home).value_or(-1), c.taken_up) << name;
    const auto run = f.run({"--app-startup-json", "--push", "--dry-run"});
    ASSERT_EQ(run.status, 0) << name << run.err;
    EXPECT_NE(run.out.find("\"local_targets\":0,\"mirror_only_targets\":" + std::to_string(c.taken_up) + ","),
              std::string::npos)
        << name << run.out;
    EXPECT_EQ(run.out.find("\"sessionId\":\"cs1\"") != std::string::npos, c.taken_up == 1) << name << run.out;
  }
}

// A token pasted into a clone URL the tool cannot use is shown nowhere:
// not in its output, nor in the state file, which only its owner reads.
TEST(MigrateTool, ACloneUrlsTokenIsNeitherShownNorKept) {
  LegacyFixture f;
  const auto exec = [&](const std::string& sql) { ASSERT_TRUE(f.db.pool->execute(sql, {})) << sql; };
  exec("UPDATE projects SET clone_url = 'https://u:TOKEN@git.example.com/repo.git', org_id = 'org1', "
       "convex_project_id = 'cp1' WHERE id = 'p1'");
  exec("INSERT INTO convex_session_mirror (convex_session_id, org_id, canonical_project_id, agent_type, branch_name) "
       "VALUES ('cs1', 'org1', 'cp1', 'codex', 'remote/only')");
  f.add_session({.id = kBranchOnly, .title = "Branch", .branch_name = "feature/branch"});
  const std::string shown = "https://***@git.example.com/repo.git";
  for (const auto& args : std::vector<std::vector<std::string>>{{"--app-startup-json"}, {"scan", "--verbose"}}) {
    const auto run = f.run(args);
    EXPECT_EQ((run.out + run.err).find("TOKEN"), std::string::npos) << args[0] << run.out << run.err;
    EXPECT_NE(run.out.find(shown), std::string::npos) << args[0] << run.out;
  }
  const auto state = state_text(f);
  EXPECT_EQ(state.find("TOKEN"), std::string::npos) << state;
  EXPECT_NE(state.find("\"unparsable clone_url: " + shown + "\""), std::string::npos) << state;
  EXPECT_EQ(std::filesystem::status(f.home / ".migration-state.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(MigrateTool, AFailingScanInStartUpModeSavesTheStateAndEndsWithAnErrorEvent) {
  LegacyFixture f;
  populate(f);
  ASSERT_EQ(f.run({"scan"}).status, 0);
  ASSERT_TRUE(f.db.pool->execute("ALTER TABLE session_checkpoints RENAME TO session_checkpoints_gone", {}));
  const auto run = f.run({"--app-startup-json"});
  EXPECT_EQ(run.status, 1);
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_NE(lines[0].find("\"event\":\"started\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"event\":\"scan_started\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"event\":\"error\""), std::string::npos);
  EXPECT_NE(lines[2].find("session_checkpoints"), std::string::npos) << lines[2];
  EXPECT_TRUE(run.err.starts_with("Error: \"")) << run.err;
}

TEST(MigrateTool, DryRunChangesNothing) {
  LegacyFixture f;
  populate(f);
  ASSERT_EQ(f.run({"scan"}).status, 0);
  // Not even the locks of a writing run are made.
  std::filesystem::remove(f.home / ".migration-run.lock");
  std::filesystem::remove(f.home / ".migration-state.json.lock");
  const auto before = std::make_tuple(f.dump(), f.refs(), state_text(f), LegacyFixture::tree_digest(f.home));
  const auto run = f.run({"migrate", "--resume", "--dry-run", "--verbose"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("mode:        DRY RUN\n"), std::string::npos);
  EXPECT_NE(run.out.find("(DRY RUN - no refs will be written)\n"), std::string::npos);
  EXPECT_NE(run.out.find("  not-implemented " + std::string(kPure) + " (dry-run) pure: would hydrate 3 checkpoint(s)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  migrated " + std::string(kPrOnly) + " (dry-run) would create refs for " + sid(kPrOnly) +
                         " on acme/app anchored at published branch feature/x\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(std::make_tuple(f.dump(), f.refs(), state_text(f), LegacyFixture::tree_digest(f.home)) == before)
      << "the dry run changed the database, the refs, the state file or the home folder";
}

TEST(MigrateTool, UndoRemovesTheRefsTheWorktreesItMadeAndRestoresTheLegacyRows) {
  LegacyFixture f;
  populate(f);
  // Folders the user has under "w" before the migration: one of a session
  // the migration converts without a worktree, one of no session.
  for (const auto& name : {sid(kBranchOnly), std::string("mine")}) {
    std::filesystem::create_directories(f.home / "w" / name);
    std::ofstream(f.home / "w" / name / "notes.txt") << "keep\n";
  }
  const auto dump = f.dump();
  const auto refs = f.refs();
  ASSERT_EQ(f.run({"--app-startup-json"}).status, 0);
  ASSERT_TRUE(f.dump() != dump);
  const auto worktree = f.home / "w" / sid(kPure);
  ASSERT_TRUE(std::filesystem::is_directory(worktree));
  ASSERT_TRUE(std::filesystem::exists(f.bare / "worktrees" / sid(kPure)));
  const auto rehearsal = f.run({"undo", "--resume", "--dry-run", "--verbose"});
  ASSERT_EQ(rehearsal.status, 0) << rehearsal.err;
  EXPECT_NE(rehearsal.out.find("  (dry) would remove worktree " + worktree.string() + "\n"), std::string::npos)
      << rehearsal.out;
  EXPECT_NE(rehearsal.out.find("  worktrees to remove 1\n  copies to remove    1\n"), std::string::npos)
      << rehearsal.out;
  EXPECT_TRUE(std::filesystem::is_directory(worktree));
  const auto undo = f.run({"undo", "--resume"});
  ASSERT_EQ(undo.status, 0) << undo.err;
  EXPECT_NE(undo.out.find("undo target count: 1 bare repo(s), 1 session ref namespace(s)\n"), std::string::npos);
  EXPECT_NE(undo.out.find("  sessions touched    3\n  sessions kept       0\n  sql rows restored   sessions=3 checkpoints=5 shadow_ops=0 "
                          "base_merge_logs=0 guest_agents=0\n  worktrees removed   1\n  copies removed      1\n"),
            std::string::npos)
      << undo.out;
  EXPECT_EQ(undo.out.find("== Errors =="), std::string::npos) << undo.out;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(worktree)));
  EXPECT_FALSE(std::filesystem::exists(f.bare / "worktrees" / sid(kPure)));
  for (const auto& name : {sid(kBranchOnly), std::string("mine")}) {
    EXPECT_TRUE(std::filesystem::exists(f.home / "w" / name / "notes.txt")) << name;
  }
  // The recording's copy went with its folder; the legacy recording stays.
  EXPECT_FALSE(std::filesystem::exists(f.data / "recordings" / sid(kPure)));
  EXPECT_TRUE(std::filesystem::exists(f.data / "recordings" / kPure / "live.cast"));
  // The same statements; restored rows take new row numbers, so their place
  // in the dump may move.
  EXPECT_TRUE(sorted_lines(f.dump()) == sorted_lines(dump)) << "the database differs from its state before the migration";
  EXPECT_EQ(f.refs(), refs);
  EXPECT_NE(state_text(f).find("\"status\": \"pending\""), std::string::npos);
  EXPECT_EQ(state_text(f).find("\"status\": \"migrated\""), std::string::npos);
  // Migrated again, the checkpoints come out as the same commits.
  ASSERT_EQ(f.run({"migrate", "--resume"}).status, 0);
  ASSERT_TRUE(std::filesystem::is_directory(worktree));
  EXPECT_EQ(f.run({"undo", "--resume", "--session=" + std::string(kPure)}).status, 0);
  auto one = f.db.pool->fetch_optional("SELECT COUNT(*) AS n FROM sessions WHERE id = ?", {kPure},
                                       [](db::Row& r) { return r.int64("n"); });
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, 1);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(worktree)));
}

TEST(MigrateTool, UndoLeavesAWorktreeThatBecameALinkAndKeepsItsSessionMigrated) {
  LegacyFixture f;
  populate(f);
  ASSERT_EQ(f.run({"--app-startup-json"}).status, 0);
  const auto worktree = f.home / "w" / sid(kPure);
  // The worktree's place now holds a link to a folder elsewhere.
  const auto elsewhere = f.home.parent_path() / "elsewhere";
  std::filesystem::rename(worktree, elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, worktree);
  const auto undo = f.run({"undo", "--resume", "--session=" + std::string(kPure)});
  ASSERT_EQ(undo.status, 0) << undo.err;
  EXPECT_NE(undo.out.find("\n== Errors ==\n  worktree of session " + std::string(kPure) + ": worktree " +
                          worktree.string() + " is not a folder; left alone\n"),
            std::string::npos)
      << undo.out;
  EXPECT_NE(undo.out.find("  refs listed         0\n"), std::string::npos) << undo.out;
  EXPECT_TRUE(std::filesystem::is_symlink(worktree));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "notes.txt"));
  // Its refs stay, its rows stay split and its undo log stays, for an undo
  // once the link is gone.
  EXPECT_TRUE(f.refs().contains("refs/quaverlin/sessions/" + sid(kPure) + "/meta"));
  EXPECT_NE(state_text(f).find("\"status\": \"migrated\""), std::string::npos);
  auto rows = f.db.pool->fetch_optional("SELECT COUNT(*) AS n FROM migration_undo WHERE short_sid = ?", {sid(kPure)},
                                        [](db::Row& r) { return r.int64("n"); });
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ(**rows, 8);  // five row snapshots, the line tips, the worktree's and the recording copy's records
  EXPECT_TRUE(std::filesystem::exists(f.data / "recordings" / sid(kPure) / "live.cast"));
  std::filesystem::remove(worktree);
  const auto again = f.run({"undo", "--resume", "--session=" + std::string(kPure)});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("sql rows restored   sessions=1 "), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("  copies removed      1\n"), std::string::npos) << again.out;
  EXPECT_FALSE(f.refs().contains("refs/quaverlin/sessions/" + sid(kPure) + "/meta"));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "notes.txt"));
}

}  // namespace
}  // namespace quaverlin::migration::testing
