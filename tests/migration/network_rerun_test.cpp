// The runs that push what an earlier run left waiting for the network: a
// session split on this device is the application's by then and only gets
// the refs origin lacks, and a push origin refuses leaves the session
// converted here, its push waiting for the next run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/forge_tokens.hpp"
#include "ids/short_sid.hpp"
#include "legacy_fixture.hpp"
#include "startup_events.hpp"
#include "migration/legacy_sql.hpp"
#include "startup_migration/legacy_sessions.hpp"
#include "startup_migration/migration_tool.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::migration::testing {
namespace {

using quaverlin::testing::run_git;

constexpr const char* kPure = "b1111111-1111-4111-8111-111111111111";
constexpr const char* kTopic = "b3333333-3333-4333-8333-333333333333";

std::string sid(const char* id) { return ids::derive_short_sid(id); }

// An account stored for origin's host.
void store_account(LegacyFixture& f) {
  ASSERT_TRUE(db::insert_forge_token(f.db, {.id = "t1", .hostname = "127.0.0.1:" + std::to_string(f.server->port()),
                                            .forge_type = "github", .token = "forge-secret"}));
}

// Origin served again, at a new address, with an account for it.
void bring_origin_back(LegacyFixture& f) {
  f.server = std::make_unique<quaverlin::testing::GitHttpServer>(
      quaverlin::testing::GitHttpServerOptions{.project_root = f.upstream.parent_path()});
  f.git({"remote", "set-url", "origin", f.server->url("upstream.git")});
  store_account(f);
}

// The session's refs on origin: name and commit, one a line.
std::string origin_session_refs(const LegacyFixture& f, const char* id) {
  return run_git(f.upstream,
                 {"for-each-ref", "--format=%(refname) %(objectname)", "refs/quaverlin/sessions/" + sid(id) + "/"});
}

// The session's v2 rows as the application keeps them.
std::string v2_rows(const LegacyFixture& f, const char* id) {
  auto text = f.db.pool->fetch_optional(
      "SELECT COALESCE(s.cli_session_id, '-') || ' | ' || COALESCE(t.current_checkpoint_id, '-') || ' | ' || "
      "COALESCE(t.last_published_checkpoint_id, '-') || ' | ' || t.updated_at AS v "
      "FROM sessions_v2 s JOIN session_transactional_state_v2 t ON t.id = s.id WHERE s.id = ?",
      {sid(id)}, [](db::Row& r) { return r.text("v"); });
  EXPECT_TRUE(text && *text) << "no v2 rows for " << id;
  return text && *text ? **text : std::string();
}

// Ten for the legacy row, one for the v2 row.
std::int64_t legacy_and_v2_rows(const LegacyFixture& f, const char* id) {
  auto n = f.db.pool->fetch_optional(
      "SELECT (SELECT COUNT(*) FROM sessions WHERE id = ?1) * 10 + (SELECT COUNT(*) FROM sessions_v2 WHERE id = ?2) "
      "AS n",
      {std::string(id), sid(id)}, [](db::Row& r) { return r.int64("n"); });
  return n && *n ? **n : -1;
}

bool waits_for_network(const LegacyFixture& f) {
  return state_text(f).find("\"waits-for-network\"") != std::string::npos;
}

// Converted with origin out of reach, then used in the application: a
// checkpoint moved its line on, and the application recorded it. The run
// at the next start, with origin back, leaves the line and the rows as the
// application has them, and pushes only what origin lacks.
TEST(NetworkRerun, ASessionSplitHereOnlyGetsTheRefsOriginLacks) {
  struct Case {
    const char* name;
    bool pushed_by_the_application;  // origin holds the refs as they were before the checkpoint
    bool deleted_in_the_application;
    const char* status;
  };
  const Case cases[] = {
      {"origin holds what the application pushed", true, false, "skipped"},
      {"the user deleted it in the application", false, true, "skipped"},
      {"origin lacks its refs", false, false, "migrated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LegacyFixture f;
    f.add_session({.id = kPure, .title = "Pure", .branch_name = "feature/pure", .current_checkpoint_id = "c1"});
    f.add_checkpoint(kPure, {.id = "c1", .operations = "[" + add_op("one.txt", "one\n") + "]"});
    // Its legacy workspace, which the conversion lays into the session's worktree.
    const auto workspace = f.data / "workspaces" / kPure;
    std::filesystem::create_directories(workspace);
    std::ofstream(workspace / "one.txt") << "one, edited before the migration\n";
    f.server.reset();
    const auto offline = f.run({"--app-startup-json", "--push"});
    ASSERT_EQ(offline.status, 0) << offline.err;
    ASSERT_TRUE(waits_for_network(f)) << offline.out;
    const std::string prefix = "refs/quaverlin/sessions/" + sid(kPure) + "/";
    const std::string line = prefix + "lines/" + ids::derive_short_sid("c1");
    const std::string converted = f.refs().at(line);
    if (c.pushed_by_the_application) f.git({"push", "-q", f.upstream.string(), prefix + "*:" + prefix + "*"});
    if (c.deleted_in_the_application) {
      ASSERT_TRUE(substrate::lifecycle::write_session_tombstone(f.bare, sid(kPure), std::string("this-device"),
                                                                "deleted by the user", false));
    }
    // A checkpoint in the application: the worktree's HEAD is the line.
    const auto worktree = f.home / "w" / sid(kPure);
    std::ofstream(worktree / "new.txt") << "made in the application\n";
    run_git(worktree, {"add", "-A"});
    run_git(worktree, {"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-q", "-m", "checkpoint"});
    const std::string checkpoint = f.refs().at(line);
    ASSERT_NE(checkpoint, converted);
    ASSERT_TRUE(f.db.pool->execute("UPDATE session_transactional_state_v2 SET current_checkpoint_id = ?, updated_at = "
                                   "'2030-01-01T00:00:00+00:00' WHERE id = ?",
                                   {checkpoint, sid(kPure)}));
    const auto rows = v2_rows(f, kPure);
    const auto meta = f.refs().at(prefix + "meta");
    const auto on_origin = origin_session_refs(f, kPure);

    bring_origin_back(f);
    const auto run = f.run({"--app-startup-json", "--push"});
    ASSERT_EQ(run.status, 0) << run.err;
    startup_migration::FailureTally tally;
    const auto finished = finished_sessions(run, tally);
    EXPECT_TRUE(tally.empty()) << run.out;
    ASSERT_TRUE(finished.contains(kPure)) << run.out;
    EXPECT_EQ(finished.at(kPure).find("status")->as_string(), c.status) << run.out;
    EXPECT_EQ(finished.at(kPure).find("waiting"), nullptr) << run.out;
    EXPECT_FALSE(waits_for_network(f)) << state_text(f);
    EXPECT_EQ(startup_migration::count_legacy_sessions(*f.db.pool, f.home).value_or(-1), 0);
    EXPECT_EQ(f.refs().at(line), checkpoint);
    EXPECT_EQ(f.refs().at(prefix + "meta"), meta);
    EXPECT_EQ(run_git(worktree, {"rev-parse", "HEAD"}), checkpoint + "\n");
    EXPECT_EQ(run_git(worktree, {"status", "--porcelain"}), "");
    EXPECT_EQ(v2_rows(f, kPure), rows);
    const auto after = origin_session_refs(f, kPure);
    if (c.pushed_by_the_application) {
      EXPECT_EQ(after, on_origin);
      EXPECT_NE(after.find(line + " " + converted + "\n"), std::string::npos) << after;
    } else if (c.deleted_in_the_application) {
      EXPECT_EQ(after, "");
    } else {
      EXPECT_NE(after.find(line + " " + checkpoint + "\n"), std::string::npos) << after;
      EXPECT_NE(after.find(prefix + "meta " + meta + "\n"), std::string::npos) << after;
    }
  }
}

// Origin refuses the push (read-only access, a hook): each session is
// converted and split on this device all the same, what waits is said and
// holds no start-up, and the run after origin takes pushes again. Also for
// the refs an earlier run wrote before it stopped short of the split.
TEST(NetworkRerun, APushOriginRefusesLeavesTheSessionConvertedHereAndItsPushWaiting) {
  struct Case {
    const char* name;
    bool refs_written_before;
  };
  const Case cases[] = {
      {"converted by this run", false},
      {"refs written by an earlier run that stopped before its split", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LegacyFixture f;
    f.add_session({.id = kPure, .title = "Pure", .branch_name = "feature/pure", .current_checkpoint_id = "c1"});
    f.add_checkpoint(kPure, {.id = "c1", .operations = "[" + add_op("one.txt", "one\n") + "]"});
    f.add_session({.id = kTopic, .title = "Topic", .branch_name = "topic"});
    store_account(f);
    const std::vector<const char*> ids = {kPure, kTopic};
    if (c.refs_written_before) {
      ASSERT_TRUE(ensure_migration_tables(*f.db.pool));
      ASSERT_TRUE(f.db.pool->execute(
          "CREATE TRIGGER refuse_split BEFORE INSERT ON sessions_v2 BEGIN SELECT RAISE(ABORT, 'split refused'); END"));
      const auto stopped = f.run({"migrate"});
      ASSERT_EQ(stopped.status, 0) << stopped.err;
      ASSERT_NE(stopped.out.find("  failed              2\n"), std::string::npos) << stopped.out;
      ASSERT_TRUE(f.db.pool->execute("DROP TRIGGER refuse_split"));
      for (const char* id : ids) {
        ASSERT_TRUE(f.refs().contains("refs/quaverlin/sessions/" + sid(id) + "/meta")) << id;
        ASSERT_EQ(legacy_and_v2_rows(f, id), 10) << id;
      }
    }
    const auto hook = f.upstream / "hooks" / "pre-receive";
    const auto ran = f.upstream / "pre-receive-ran";
    std::filesystem::create_directories(hook.parent_path());
    std::ofstream(hook) << "#!/bin/sh\n: > '" << ran.string() << "'\necho 'refs/quaverlin/* are not taken here' >&2\n"
                        << "exit 1\n";
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);

    const auto refused = f.run({"--app-startup-json", "--push"});
    ASSERT_EQ(refused.status, 0) << refused.err;
    EXPECT_TRUE(std::filesystem::exists(ran)) << "origin's hook did not run";
    startup_migration::FailureTally tally;
    const auto finished = finished_sessions(refused, tally);
    EXPECT_TRUE(tally.empty()) << refused.out;
    for (const char* id : ids) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(finished.contains(id)) << refused.out;
      EXPECT_EQ(finished.at(id).find("status")->as_string(), "migrated") << refused.out;
      const auto* waiting = finished.at(id).find("waiting");
      ASSERT_NE(waiting, nullptr) << refused.out;
      EXPECT_TRUE(waiting->as_string().starts_with("the push to origin failed (remote rejected "))
          << waiting->as_string();
      EXPECT_TRUE(waiting->as_string().ends_with("); converted on this device, the push waits for a later run"))
          << waiting->as_string();
      EXPECT_EQ(legacy_and_v2_rows(f, id), 1);
      EXPECT_EQ(origin_session_refs(f, id), "");
    }
    EXPECT_TRUE(waits_for_network(f)) << state_text(f);
    EXPECT_EQ(startup_migration::count_legacy_sessions(*f.db.pool, f.home).value_or(-1), 2);

    std::filesystem::remove(hook);
    const auto pushed = f.run({"--app-startup-json", "--push"});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    const auto again = finished_sessions(pushed, tally);
    EXPECT_TRUE(tally.empty()) << pushed.out;
    for (const char* id : ids) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(again.contains(id)) << pushed.out;
      EXPECT_EQ(again.at(id).find("status")->as_string(), "migrated") << pushed.out;
      EXPECT_EQ(again.at(id).find("waiting"), nullptr) << pushed.out;
      const auto meta = "refs/quaverlin/sessions/" + sid(id) + "/meta";
      EXPECT_NE(origin_session_refs(f, id).find(meta + " " + f.refs().at(meta) + "\n"), std::string::npos);
    }
    EXPECT_FALSE(waits_for_network(f)) << state_text(f);
    EXPECT_EQ(startup_migration::count_legacy_sessions(*f.db.pool, f.home).value_or(-1), 0);
  }
}

}  // namespace
}  // namespace quaverlin::migration::testing
