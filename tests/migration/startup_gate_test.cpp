// The application's start-up migration gate starting the real tool: the
// tool's events as the gate reads them, and the sessions' refs pushed to
// origin with the stored account.
#include <gtest/gtest.h>

#include <fstream>

#include "application/program_fixture.hpp"
#include "db/forge_tokens.hpp"
#include "ids/short_sid.hpp"
#include "legacy_fixture.hpp"
#include "platform/process.hpp"
#include "startup_migration/migration_tool.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::migration::testing {
namespace {

// The server is set up with the same secret that is stored below as a forge token, so refs
// reaching origin show that the tool found and used the stored account.
TEST(StartupGate, RunsTheToolAndPushesTheMigratedSessionsWithTheStoredAccount) {
  LegacyFixture f(quaverlin::testing::BasicCredentials{"x-access-token", "forge-secret"});
  // The stored token's host name carries the port, as origin's address does. The port is not
  // fixed, so it is read from the running server.
  const std::string host = "127.0.0.1:" + std::to_string(f.server->port());
  ASSERT_TRUE(db::insert_forge_token(f.db, {.id = "t1", .hostname = host, .forge_type = "github",
                                            .token = "forge-secret"}));
  const std::string pr = "66666666-6666-4666-8666-666666666666";
  const std::string topic = "77777777-7777-4777-8777-777777777777";
  f.git({"branch", "feature/pr", "main"});
  // Events are read one line at a time. If this title reached an event with its line break
  // unescaped, the event would be cut in two and the list of names below would no longer match.
  f.add_session({.id = pr, .title = "PR \"quoted\"\nsecond line", .branch_name = "feature/pr", .pr_number = 3});
  f.add_session({.id = topic, .title = "Topic", .branch_name = "topic"});

  std::vector<std::string> events;
  auto run = startup_migration::run_migration_tool(
      QUAVERLIN_MIGRATE_BIN, f.data, [&](const startup_migration::StartupMigrationEvent& event) {
        events.push_back(event.event);
      });
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_TRUE(run->status.success()) << run->stderr_text;
  EXPECT_EQ(startup_migration::migration_run_failure(*run), std::nullopt);
  // Names and order must match exactly: two sessions give two started and finished pairs between
  // migrate_started and migrate_finished, one session ending before the next begins.
  EXPECT_EQ(events, (std::vector<std::string>{"started", "scan_started", "scan_finished", "migrate_started",
                                              "session_started", "session_finished", "session_started",
                                              "session_finished", "migrate_finished", "finished"}));
  const auto pushed = quaverlin::testing::run_git(f.upstream, {"for-each-ref", "--format=%(refname)"});
  for (const auto& id : {pr, topic}) {
    // The trailing newline makes the search match a whole ref name, not the start of a longer one.
    EXPECT_NE(pushed.find("refs/quaverlin/sessions/" + ids::derive_short_sid(id) + "/meta\n"), std::string::npos)
        << pushed;
  }
  EXPECT_FALSE(f.server->credential_attempts().empty());

  // Undone here only, the sessions stay migrated on origin: the next run
  // adopts origin's refs instead of converting them again.
  ASSERT_EQ(f.run({"undo", "--resume"}).status, 0);
  const auto adopted = f.run({"--app-startup-json"});
  ASSERT_EQ(adopted.status, 0) << adopted.err;
  // The search spans the status and the note together, so it succeeds only if one and the same
  // event carries both.
  EXPECT_NE(adopted.out.find("\"status\":\"skipped\",\"note\":\"already migrated on origin; fetched/adopted 3 "
                             "ref(s) | split: 0 checkpoint(s)"),
            std::string::npos)
      << adopted.out;
  // The undo took this ref out of the local repository, so finding it again shows that the
  // adoption brought it back.
  EXPECT_NE(f.git({"for-each-ref", "--format=%(refname)"}).find("refs/quaverlin/sessions/" + ids::derive_short_sid(pr) +
                                                               "/meta"),
            std::string::npos);

  // Undone with --push, the refs go from origin too.
  const auto undo = f.run({"undo", "--resume", "--push"});
  ASSERT_EQ(undo.status, 0) << undo.err;
  EXPECT_EQ(undo.out.find("== Errors =="), std::string::npos) << undo.out;
  // An empty listing means that nothing under this prefix is left on origin, not just that the
  // meta refs are gone.
  EXPECT_EQ(quaverlin::testing::run_git(f.upstream, {"for-each-ref", "--format=%(refname)", "refs/quaverlin/"}), "");
}

TEST(StartupGate, TheHeadlessProgramMigratesWithTheForgeOutOfReachAndEndsReady) {
  LegacyFixture f;
  const std::string pure = "88888888-8888-4888-8888-888888888888";
  const std::string topic = "99999999-9999-4999-8999-999999999999";
  f.add_session({.id = pure, .title = "Pure", .branch_name = "feature/pure"});
  f.add_checkpoint(pure, {.id = "c1", .operations = R"([{"op":"Add","path":"one.txt","content":"b25lCg=="}])"});
  f.add_session({.id = topic, .title = "Topic", .branch_name = "topic"});
  f.server.reset();  // no network: origin refuses every connection
  // These folders lie beside the fixture's home, which keeps the program's configuration, data and
  // cache apart from those of whoever runs the test.
  const auto elsewhere = f.home.parent_path();
  quaverlin::testing::ScopedEnv env("XDG_CONFIG_HOME", (elsewhere / "xdg-config").string());
  env.set("XDG_DATA_HOME", (elsewhere / "xdg-data").string());
  env.set("XDG_CACHE_HOME", (elsewhere / "xdg-cache").string());
  // Takes both display variables away, so that the program finds no desktop session to open a
  // window on.
  env.set("DISPLAY", std::nullopt);
  env.set("WAYLAND_DISPLAY", std::nullopt);
  application::testing::RunningProgram program(
      std::map<std::string, std::string>{{"QUAVERLIN_MIGRATE_BIN", QUAVERLIN_MIGRATE_BIN}});
  // The first message proves that the tool was started. Without it, a program that gets ready
  // would say nothing about the migration.
  ASSERT_TRUE(program.wait_for("running the migration utility", std::chrono::seconds(60))) << program.stderr_text();
  ASSERT_TRUE(program.wait_for("quaverlin: ready", std::chrono::seconds(120))) << program.stderr_text();
  EXPECT_EQ(program.stderr_text().find("Start-up migration failed"), std::string::npos) << program.stderr_text();
  ASSERT_TRUE(program.stop());
  // Read after the program has stopped, so the refs and the state file checked here are the ones
  // it ended with.
  const auto refs = f.refs();
  for (const auto& id : {pure, topic}) {
    EXPECT_TRUE(refs.contains("refs/quaverlin/sessions/" + ids::derive_short_sid(id) + "/meta")) << id;
  }
  std::ifstream in(f.home / ".migration-state.json");
  const std::string state((std::istreambuf_iterator<char>(in)), {});
  // An unreachable origin has to be recorded as a wait, not as a failed session, even though the
  // refs were made here.
  EXPECT_NE(state.find("\"waits-for-network\""), std::string::npos) << state;
  EXPECT_EQ(state.find("\"status\": \"failed\""), std::string::npos) << state;
}

}  // namespace
}  // namespace quaverlin::migration::testing
