// The desktop program started on a legacy installation whose forge cannot be
// reached: its window opens, the start-up migration gate runs the real tool
// and the program ends ready with every session moved on this device.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "desktop_session.hpp"
#include "ids/short_sid.hpp"
#include "migration/legacy_fixture.hpp"

namespace quaverlin::shell::test {
namespace {

using namespace std::chrono_literals;

TEST(DesktopStartupMigration, TheWindowMigratesTheLegacySessionsOfflineAndEndsReady) {
  std::string reason;
  auto session = DesktopSession::start(true, reason);
  if (!session) {
    if (reason.starts_with("Xvfb is not installed")) GTEST_SKIP() << reason;
    FAIL() << "the desktop session did not start: " << reason;
  }
  // The legacy installation's folders take the place of the session's own.
  migration::testing::LegacyFixture legacy;
  const std::string pure = "b1111111-1111-4111-8111-111111111111";
  const std::string topic = "b3333333-3333-4333-8333-333333333333";
  legacy.add_session({.id = pure, .title = "Pure", .branch_name = "feature/pure"});
  legacy.add_checkpoint(pure, {.id = "c1", .operations = "[" + migration::testing::add_op("one.txt", "one\n") + "]"});
  legacy.add_session({.id = topic, .title = "Topic", .branch_name = "topic"});
  legacy.server.reset();  // no network: origin refuses every connection
  // As on a user's machine, the project is its bare repository.
  ASSERT_TRUE(legacy.db.pool->execute("UPDATE projects SET path = ? WHERE id = 'p1'", {legacy.bare.string()}));
  session->env().env().set("QUAVERLIN_MIGRATE_BIN", QUAVERLIN_MIGRATE_BIN);

  const auto log = session->env().root() / "quaverlin.log";
  auto program = session->launch({}, log);
  EXPECT_TRUE(wait_for_text(log, "Starting the migration utility", 60s)) << read_file(log);
  ASSERT_TRUE(wait_for_text(log, "quaverlin: ready", 120s)) << read_file(log);
  EXPECT_EQ(read_file(log).find("Start-up migration failed"), std::string::npos) << read_file(log);
  EXPECT_TRUE(session->wait_for_window(10s));
  EXPECT_TRUE(wait_for_text(log, "Main window first paint", 30s)) << read_file(log);
  std::this_thread::sleep_for(2s);  // the page's first view after the paint
  const auto shot = std::filesystem::path(DESKTOP_TEST_OUTPUT_DIR) / "desktop-startup-migration.png";
  EXPECT_TRUE(session->screenshot(shot));
  program.signal(SIGTERM);
  auto ended = program.wait_for(10s);
  ASSERT_TRUE(ended && *ended);

  const auto refs = legacy.refs();
  for (const auto& id : {pure, topic}) {
    EXPECT_TRUE(refs.contains("refs/quaverlin/sessions/" + ids::derive_short_sid(id) + "/meta")) << id;
  }
  const auto state = migration::testing::state_text(legacy);
  EXPECT_NE(state.find("\"waits-for-network\""), std::string::npos) << state;
  EXPECT_EQ(state.find("\"status\": \"failed\""), std::string::npos) << state;
}

}  // namespace
}  // namespace quaverlin::shell::test
