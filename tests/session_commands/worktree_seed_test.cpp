// A new session's worktree gets the project's stored copy-pattern files
// (an .env the project keeps out of git) as soon as it is created.

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "db/project_tables.hpp"
#include "session_remote_fixture.hpp"

namespace quaverlin::session_commands::testing {
namespace {

TEST(CreateSession, TheNewWorktreeIsSeededWithTheProjectsStoredFiles) {
  SessionRemote fx;
  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  const std::string env = "API_KEY=abc\n";
  ASSERT_TRUE(db::upsert_copy_pattern_file(*db, fx.project_id, ".env", db::Bytes(env.begin(), env.end())));

  auto results = fx.run(SessionRemote::request("create_session", R"({"request":{"agent_config_id":"cfg-claude",)"
                                                                 R"("environment_id":)" +
                                                                     json_string(fx.environment_id) + "}}"))
                     .as_array();
  const std::string id = result_of(results[1]).find("id")->as_string();
  const auto file = fx.worktree_of(id) / ".env";
  auto read = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_TRUE(SessionRemote::eventually([&] { return read() == env; })) << read();
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
