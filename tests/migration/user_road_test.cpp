// The tool as a user runs it: the subcommands in their usual order with no
// flags, a forge that cannot be reached, an undo that keeps what the user
// made since, and checkpoints and branches whose work must not be lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "db/forge_tokens.hpp"
#include "files/read_file.hpp"
#include "ids/short_sid.hpp"
#include "legacy_fixture.hpp"
#include "startup_migration/legacy_sessions.hpp"
#include "startup_migration/migration_tool.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::migration::testing {
namespace {

using quaverlin::testing::RepoBuilder;

// Fixed ids, so the short ids and the ref names derived from them are the same in each run of the
// tests.
constexpr const char* kPure = "a1111111-1111-4111-8111-111111111111";
constexpr const char* kTopic = "a3333333-3333-4333-8333-333333333333";

std::string sid(const char* id) { return ids::derive_short_sid(id); }

// A session with two checkpoints and a branch session.
void populate(LegacyFixture& f) {
  f.add_session({.id = kPure, .title = "Pure", .branch_name = "feature/pure"});
  f.add_checkpoint(kPure, {.id = "c1", .operations = "[" + add_op("one.txt", "one\n") + "]"});
  // c2 builds on c1, so its files are one.txt and two.txt. The topic session below has a branch
  // name and no checkpoint.
  f.add_checkpoint(kPure, {.id = "c2", .parent = "c1", .created_at = "2024-05-01T11:00:00+00:00",
                           .operations = "[" + add_op("two.txt", "two\n") + "]"});
  f.add_session({.id = kTopic, .title = "Topic", .branch_name = "topic"});
}

// Reads from the repository and not from a worktree, so it sees committed content only. `rev` can
// be a ref or an expression such as a ref followed by ~1.
std::string file_at(const LegacyFixture& f, const std::string& rev, const std::string& path) {
  return f.git({"show", rev + ":" + path});
}

TEST(MigrateRoad, ScanThenMigrateThenUndoNeedNoFlagsAndLeaveNoLock) {
  LegacyFixture f;
  populate(f);
  // Both snapshots are taken before the first command, so anything that scan or migrate leaves
  // behind after the undo shows up as a difference.
  const auto dump = f.dump();
  const auto refs = f.refs();
  ASSERT_EQ(f.run({"scan"}).status, 0);
  const auto migrated = f.run({"migrate"});
  ASSERT_EQ(migrated.status, 0) << migrated.err;
  EXPECT_NE(migrated.out.find("  migrated            2\n"), std::string::npos) << migrated.out;
  const auto undo = f.run({"undo"});
  ASSERT_EQ(undo.status, 0) << undo.err;
  EXPECT_NE(undo.out.find("  sessions touched    2\n"), std::string::npos) << undo.out;
  EXPECT_EQ(f.refs(), refs);
  // The lines are sorted because rows that were written back may come in another order. Comparing
  // inside EXPECT_TRUE keeps a failure from printing both dumps in full.
  EXPECT_TRUE(sorted_lines(f.dump()) == sorted_lines(dump)) << "the database differs from its state before";
  EXPECT_FALSE(std::filesystem::exists(f.home / ".migration-run.lock"));

  // A first migrate on a fresh installation scans by itself.
  LegacyFixture fresh;
  populate(fresh);
  const auto first = fresh.run({"migrate"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("scanning 2 sessions...\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("  migrated            2\n"), std::string::npos) << first.out;
  // --restart is the one way to drop the plan.
  ASSERT_EQ(fresh.run({"scan", "--restart"}).status, 0);
  // Looks at the plan and not at the refs: no entry may still say migrated, although both sessions
  // were migrated a moment ago.
  EXPECT_EQ(state_text(fresh).find("\"status\": \"migrated\""), std::string::npos);
}

TEST(MigrateRoad, AnUndoKeepsTheSessionsMadeSinceTheMigration) {
  LegacyFixture f;
  populate(f);
  ASSERT_EQ(f.run({"migrate"}).status, 0);
  // A session the user made in the application afterwards: its lines, meta,
  // work in progress, a device's marker of it and a tombstone of another.
  const std::string base = f.base_oid;
  // Five refs but two sessions: four belong to usr00001 and the tombstone to usr00002. The summary
  // counts sessions, which is why it says 2 kept below.
  const std::vector<std::string> mine = {"refs/quaverlin/sessions/usr00001/meta",
                                         "refs/quaverlin/sessions/usr00001/lines/usr00001",
                                         "refs/quaverlin/wip/usr00001/123", "refs/quaverlin/users/dev1/open/usr00001",
                                         "refs/quaverlin/deleted/usr00002"};
  // A ref has to point at an existing object. Which commit it is does not matter here, so the base
  // commit serves for all five.
  for (const auto& name : mine) f.git({"update-ref", name, base});
  // First an undo limited to one project, then one without a limit. The migrate at the end of the
  // loop body puts the sessions back, so the second undo has something to remove as well.
  for (const auto& mode : std::vector<std::vector<std::string>>{{"undo", "--project=p1"}, {"undo"}}) {
    const auto undo = f.run(mode);
    ASSERT_EQ(undo.status, 0) << undo.err;
    EXPECT_NE(undo.out.find("  sessions kept       2\n"), std::string::npos) << undo.out;
    EXPECT_NE(undo.out.find("== Kept (not made by the migration) ==\n  session usr00001\n  session usr00002\n"),
              std::string::npos)
        << undo.out;
    const auto after = f.refs();
    for (const auto& name : mine) EXPECT_TRUE(after.contains(name)) << name;
    // The counterpart to the kept refs: an undo that removed nothing would pass the check above
    // but not this one.
    EXPECT_FALSE(after.contains("refs/quaverlin/sessions/" + sid(kPure) + "/meta"));
    ASSERT_EQ(f.run({"migrate"}).status, 0);
  }
}

TEST(MigrateRoad, WithTheForgeUnreachableEverySessionIsConvertedAndWhatWaitsIsSaid) {
  LegacyFixture f;
  populate(f);
  f.server.reset();  // origin's server is gone: connections are refused
  const auto run = f.run({"migrate"});
  // The run ends with status 0 although nothing could be pushed, so a forge out of reach does not
  // count as a failed migration.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("  migrated            2\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("2 session(s) converted here wait for the network"), std::string::npos) << run.out;
  for (const char* id : {kPure, kTopic}) {
    // The search stops at the opening parenthesis, since the wording of a connection error after
    // it can differ between systems.
    EXPECT_NE(run.out.find(std::string("  waiting ") + id + " origin could not be reached ("), std::string::npos)
        << run.out;
    EXPECT_TRUE(f.refs().contains("refs/quaverlin/sessions/" + sid(id) + "/meta")) << id;
  }
  EXPECT_NE(state_text(f).find("\"waits-for-network\""), std::string::npos);
  // The application still has them to migrate: its runs push.
  EXPECT_EQ(startup_migration::count_legacy_sessions(*f.db.pool, f.home).value_or(-1), 2);

  // Origin back, a run that pushes takes them up again and pushes them.
  f.server = std::make_unique<quaverlin::testing::GitHttpServer>(
      quaverlin::testing::GitHttpServerOptions{.project_root = f.upstream.parent_path()});
  // The new server may listen on another port, so origin's address is set again and the token is
  // stored under the new host and port.
  f.git({"remote", "set-url", "origin", f.server->url("upstream.git")});
  ASSERT_TRUE(db::insert_forge_token(f.db, {.id = "t1", .hostname = "127.0.0.1:" + std::to_string(f.server->port()),
                                            .forge_type = "github", .token = "forge-secret"}));
  // A run without --push finds no targets: both sessions are converted already, and what they wait
  // for is a push.
  EXPECT_NE(f.run({"migrate"}).out.find("migrate target count: 0 local + 0 mirror-only\n"), std::string::npos);
  // Meanwhile another device pushed its copy of one: that one is adopted.
  const auto topic = "refs/quaverlin/sessions/" + sid(kTopic) + "/*";
  // Goes straight to the upstream folder and not through the server, and takes the refs of the
  // topic session alone. Of the two targets below, one is therefore migrated and the other,
  // already on origin, is skipped.
  f.git({"push", "-q", f.upstream.string(), topic + ":" + topic});
  const auto pushed = f.run({"migrate", "--push"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_NE(pushed.out.find("migrate target count: 2 local + 0 mirror-only\n"), std::string::npos) << pushed.out;
  EXPECT_NE(pushed.out.find("  migrated            1\n  skipped             1\n"), std::string::npos) << pushed.out;
  const auto on_origin = quaverlin::testing::run_git(f.upstream, {"for-each-ref", "--format=%(refname)"});
  for (const char* id : {kPure, kTopic}) {
    EXPECT_NE(on_origin.find("refs/quaverlin/sessions/" + sid(id) + "/meta\n"), std::string::npos) << on_origin;
  }
  // The wait ends for the adopted session as well as for the pushed one. The count of legacy
  // sessions falls from 2 to 0, and a repeated push run has no targets.
  EXPECT_EQ(state_text(f).find("\"waits-for-network\""), std::string::npos) << state_text(f);
  EXPECT_EQ(startup_migration::count_legacy_sessions(*f.db.pool, f.home).value_or(-1), 0);
  EXPECT_NE(f.run({"migrate", "--push"}).out.find("migrate target count: 0 local + 0 mirror-only\n"),
            std::string::npos);

  // The application's start-up gate, which asks for the push, ends ready too.
  LegacyFixture gate;
  populate(gate);
  gate.server.reset();
  // Whole events are kept and not just their names, because the status and the waiting text in
  // their payloads are checked after the run.
  std::vector<startup_migration::StartupMigrationEvent> events;
  auto tool = startup_migration::run_migration_tool(
      QUAVERLIN_MIGRATE_BIN, gate.data,
      [&](const startup_migration::StartupMigrationEvent& event) { events.push_back(event); });
  ASSERT_TRUE(tool) << tool.error().text();
  EXPECT_TRUE(tool->status.success()) << tool->stderr_text;
  EXPECT_EQ(startup_migration::migration_run_failure(*tool), std::nullopt);
  // Counts the events that were checked. Without it, a run that reported no finished session would
  // pass the loop untested.
  std::size_t waiting = 0;
  for (const auto& event : events) {
    if (event.event != "session_finished") continue;
    EXPECT_EQ(event.payload.find("status")->as_string(), "migrated");
    // A waiting session is still reported as migrated, and the wait comes in a field of its own. A
    // null here would mean that the application is not told of it.
    const auto* text = event.payload.find("waiting");
    ASSERT_NE(text, nullptr);
    EXPECT_NE(text->as_string().find("the push wait"), std::string::npos) << text->as_string();
    ++waiting;
  }
  EXPECT_EQ(waiting, 2u);
}

// Converted while origin was away, then used: the push run that follows
// must not lay the old workspace over what the user checkpointed since.
TEST(MigrateRoad, APushRunAfterAnOfflineConversionKeepsTheWorkCheckpointedSince) {
  LegacyFixture f;
  // With c1 as the current checkpoint, this test has three versions of one.txt: the one in c1, the
  // edit in the old workspace, and the change made in the new worktree. The last must survive.
  f.add_session({.id = kPure, .title = "Pure", .branch_name = "feature/pure", .current_checkpoint_id = "c1"});
  f.add_checkpoint(kPure, {.id = "c1", .operations = "[" + add_op("one.txt", "one\n") + "]"});
  const auto workspace = f.data / "workspaces" / kPure;
  std::filesystem::create_directories(workspace);
  std::ofstream(workspace / "one.txt") << "one, edited before the migration\n";
  f.server.reset();
  const auto offline = f.run({"migrate"});
  ASSERT_EQ(offline.status, 0) << offline.err;
  ASSERT_NE(state_text(f).find("\"waits-for-network\""), std::string::npos) << offline.out;
  const auto worktree = f.home / "w" / sid(kPure);
  // The new worktree's HEAD holds the text of c1. The workspace's edit was not part of a
  // checkpoint, so it is not in this commit.
  ASSERT_EQ(quaverlin::testing::run_git(worktree, {"show", "HEAD:one.txt"}), "one\n");
  std::ofstream(worktree / "one.txt") << "one, changed in the application\n";
  std::ofstream(worktree / "new.txt") << "made in the application\n";
  quaverlin::testing::run_git(worktree, {"add", "-A"});
  // The identity is given on the command line, so the commit does not depend on the git settings
  // of the machine.
  quaverlin::testing::run_git(worktree, {"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-q", "-m",
                                         "checkpoint"});

  f.server = std::make_unique<quaverlin::testing::GitHttpServer>(
      quaverlin::testing::GitHttpServerOptions{.project_root = f.upstream.parent_path()});
  f.git({"remote", "set-url", "origin", f.server->url("upstream.git")});
  ASSERT_TRUE(db::insert_forge_token(f.db, {.id = "t1", .hostname = "127.0.0.1:" + std::to_string(f.server->port()),
                                            .forge_type = "github", .token = "forge-secret"}));
  const auto pushed = f.run({"migrate", "--push"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  // The session is counted as migrated once more, so this run did take it up. Had it been left
  // out, the file checks below would pass without proving anything.
  EXPECT_NE(pushed.out.find("  migrated            1\n"), std::string::npos) << pushed.out;
  // A file that cannot be read becomes "<missing>", which shows up as an ordinary mismatch.
  EXPECT_EQ(files::read_file(worktree / "new.txt").value_or("<missing>"), "made in the application\n");
  EXPECT_EQ(files::read_file(worktree / "one.txt").value_or("<missing>"), "one, changed in the application\n");
  // Empty output means that the files equal the last commit. Laying the old workspace over them
  // would show one.txt as modified.
  EXPECT_EQ(quaverlin::testing::run_git(worktree, {"status", "--porcelain"}), "");
  const auto line = "refs/quaverlin/sessions/" + sid(kPure) + "/lines/" + ids::derive_short_sid("c1");
  // The user's commit reached origin on the line named after c1, so the run pushed the line with
  // the later work and not just what the offline run had converted.
  EXPECT_EQ(quaverlin::testing::run_git(f.upstream, {"show", line + ":new.txt"}), "made in the application\n");
}

TEST(MigrateRoad, ACheckpointWithoutItsDeltaTakesItsRecordedCommitOrIsNamed) {
  LegacyFixture f;
  quaverlin::testing::TempDir scratch;
  auto work = RepoBuilder::clone(f.bare.string(), scratch / "work");
  work.write("recorded.txt", "from the recorded commit\n");
  const auto recorded = work.commit("recorded");
  // The commit has to be in the fixture's repository before c2 can take its files from it, so it
  // is pushed there on a branch of its own.
  work.git({"push", "-q", "origin", "HEAD:refs/heads/recorded"});
  f.add_session({.id = kPure, .title = "Pure", .branch_name = "feature/pure"});
  f.add_checkpoint(kPure, {.id = "c1", .operations = "[" + add_op("one.txt", "one\n") + "]"});
  f.add_checkpoint(kPure, {.id = "c2", .parent = "c1", .created_at = "2024-05-01T11:00:00+00:00",
                           .head_oid = recorded});
  // Neither c2 nor c3 is given operations. The commit recorded for c2 exists, while the one for
  // c3, forty times the letter e, is not in the repository.
  f.add_checkpoint(kPure, {.id = "c3", .parent = "c2", .created_at = "2024-05-01T12:00:00+00:00",
                           .head_oid = std::string(40, 'e')});
  const auto run = f.run({"migrate"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The count is 1 and c3 is the one name in the list: c2 got its files from its recorded commit,
  // so there is nothing to warn about.
  EXPECT_NE(run.out.find(std::string("  warning ") + kPure +
                         " 1 checkpoint(s) without their content (no workspace delta, and the commit they "
                         "recorded is not in the repository), kept with their parent's files: c3\n"),
            std::string::npos)
      << run.out;
  const auto line = "refs/quaverlin/sessions/" + sid(kPure) + "/lines/" + ids::derive_short_sid("c3");
  ASSERT_TRUE(f.refs().contains(line)) << line;
  // One step back from c3 on this line is c2, which holds the recorded commit's file. c3 shows the
  // same file because it was kept with the content of its parent.
  EXPECT_EQ(file_at(f, line + "~1", "recorded.txt"), "from the recorded commit\n");
  EXPECT_EQ(file_at(f, line, "recorded.txt"), "from the recorded commit\n");
  // The warning is not just printed: the checkpoint's id can be found in the state file after the
  // run as well.
  EXPECT_NE(state_text(f).find("c3"), std::string::npos);
}

TEST(MigrateRoad, ABranchSessionKeepsTheCommitsOfItsBranch) {
  LegacyFixture f;
  quaverlin::testing::TempDir scratch;
  auto work = RepoBuilder::clone(f.bare.string(), scratch / "work");
  const auto tip = work.commit_file("topic.txt", "work on the topic\n", "topic work");
  work.git({"push", "-q", "origin", "HEAD:refs/heads/topic"});
  f.add_session({.id = kTopic, .title = "Topic", .branch_name = "topic"});
  const auto run = f.run({"migrate", "--verbose"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The verbose output is searched for the first ten characters of the commit id, so the full id
  // is cut to the same length.
  EXPECT_NE(run.out.find("tip=" + tip.substr(0, 10)), std::string::npos) << run.out;
  // Must equal the branch's tip itself: a copy of the commit, or a new one on top of it, would
  // have another id. This session has no checkpoint to name the line after, so the session's own
  // short id appears twice in the ref.
  EXPECT_EQ(f.refs().at("refs/quaverlin/sessions/" + sid(kTopic) + "/lines/" + sid(kTopic)), tip);
}

}  // namespace
}  // namespace quaverlin::migration::testing
