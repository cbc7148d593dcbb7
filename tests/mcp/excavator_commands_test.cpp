// The bug hunt's commands through the command table, as the web remote calls them.
#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "mcp/excavator_commands.hpp"
#include "mcp_fixture.hpp"

namespace quaverlin::mcp::testing {
namespace {

TEST(ExcavatorCommands, StartReportStopAndCleanUp) {
  McpFixture f;
  commands::CommandTable table;
  register_excavator_commands(table);
  auto run = [&](std::string_view name, std::string_view params) {
    auto answer = table.dispatch_web_remote(f.state(), name, *json::parse(params));
    return answer ? json::to_string(*answer) : "error: " + answer.error();
  };
  const std::string s1 = kSessionId;
  const std::string session = R"({"session_id":")" + s1 + R"("})";
  EXPECT_EQ(run("excavator_get_bugs", session), "[]");
  EXPECT_EQ(run("excavator_start", R"({"project_id":")" + f.project_id + R"(","session_id":")" + s1 + R"("})"),
            R"({"known_issue_count":0})");
  ExcavatorBug bug{"id-1", "t", "d", "f.c", 5, std::nullopt, "low", 50, "", 1};
  ASSERT_TRUE(excavator_registry().record_bug(s1, bug));
  EXPECT_EQ(run("excavator_stop", session), "null");
  EXPECT_EQ(run("excavator_get_bugs", session),
            R"([{"id":"id-1","title":"t","description":"d","file":"f.c","start_line":5,"end_line":null,"severity":"low","confidence":50,"agent_pty_key":"","timestamp":1}])");
  EXPECT_EQ(run("excavator_cleanup", R"({})"), "null");
  EXPECT_NE(run("excavator_get_bugs", session), "[]");
  EXPECT_EQ(run("excavator_cleanup", session), "null");
  EXPECT_EQ(run("excavator_get_bugs", session), "[]");
  EXPECT_TRUE(run("excavator_build_prompt", R"({"session_id":")" + s1 + R"(","agent_index":-1,"total_agents":2})")
                  .starts_with("error: "));
}

// A run is started for a session of a known project only; an unknown id
// gets no run and no invented count.
TEST(ExcavatorCommands, StartRefusesAnUnknownProjectOrSession) {
  McpFixture f;
  commands::CommandTable table;
  register_excavator_commands(table);
  auto run = [&](std::string_view name, const std::string& params) {
    auto answer = table.dispatch_web_remote(f.state(), name, *json::parse(params));
    return answer ? json::to_string(*answer) : "error: " + answer.error();
  };
  auto start = [&](const std::string& project, const std::string& session) {
    return run("excavator_start", R"({"project_id":")" + project + R"(","session_id":")" + session + R"("})");
  };
  EXPECT_EQ(start("no-such-project", kSessionId), "error: Not found: Project not found: no-such-project");
  EXPECT_EQ(start(f.project_id, "no-such-session"), "error: Not found: Session not found: no-such-session");
  EXPECT_EQ(run("excavator_get_bugs", R"({"session_id":"no-such-session"})"), "[]");
  EXPECT_FALSE(excavator_registry().status("no-such-session"));
}

TEST(ExcavatorCommands, PromptNamesTheAgentAndTheKnownIssues) {
  excavator_registry().start_run("s2", {});
  const auto single = excavator_build_prompt("s2", 0, 1);
  EXPECT_NE(single.find("that's fine.\n\nWORKFLOW:\n"), std::string::npos);
  EXPECT_TRUE(single.ends_with("KNOWN ISSUES (do not duplicate these):\n(none)"));
  const auto third = excavator_build_prompt("s2", 2, 3);
  EXPECT_NE(third.find("\nYou are agent 3 of 3. Focus on different files"), std::string::npos);
  excavator_registry().start_run("s2", {KnownIssue{"Crash on save", "https://t/1"}, KnownIssue{"Slow", std::nullopt}});
  EXPECT_TRUE(excavator_build_prompt("s2", 0, 1).ends_with(":\n1. Crash on save (https://t/1)\n2. Slow"));
  excavator_registry().clear_run("s2");
}

}  // namespace
}  // namespace quaverlin::mcp::testing
