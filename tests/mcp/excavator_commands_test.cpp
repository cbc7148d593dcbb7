// The bug hunt's commands through the command table, as the web remote calls them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // Turns success and failure into one string, so a step can compare either with plain equality: a
  // result is its JSON text, a failure starts with "error: ". The parameters must be valid JSON,
  // as the parse result is dereferenced unchecked.
  auto run = [&](std::string_view name, std::string_view params) {
    auto answer = table.dispatch_web_remote(f.state(), name, *json::parse(params));
    return answer ? json::to_string(*answer) : "error: " + answer.error();
  };
  const std::string s1 = kSessionId;
  const std::string session = R"({"session_id":")" + s1 + R"("})";
  // Asking for bugs before any run has started gives an empty list, not an error.
  EXPECT_EQ(run("excavator_get_bugs", session), "[]");
  EXPECT_EQ(run("excavator_start", R"({"project_id":")" + f.project_id + R"(","session_id":")" + s1 + R"("})"),
            R"({"known_issue_count":0})");
  ExcavatorBug bug{"id-1", "t", "d", "f.c", 5, std::nullopt, "low", 50, "", 1};
  // The bug goes straight into the registry the commands read from, not through a command. The run
  // must have been started first.
  ASSERT_TRUE(excavator_registry().record_bug(s1, bug));
  // Stopping ends the run but keeps its list, as the next read shows.
  EXPECT_EQ(run("excavator_stop", session), "null");
  EXPECT_EQ(run("excavator_get_bugs", session),
            R"([{"id":"id-1","title":"t","description":"d","file":"f.c","start_line":5,"end_line":null,"severity":"low","confidence":50,"agent_pty_key":"","timestamp":1}])");
  // Without a `session_id` the clean-up still answers null but removes nothing, so the bug must
  // still be there afterwards.
  EXPECT_EQ(run("excavator_cleanup", R"({})"), "null");
  EXPECT_NE(run("excavator_get_bugs", session), "[]");
  // Naming the session does drop its run. The registry isn't part of the fixture and the tests
  // share one session id, so a run left behind could show up in another test that expects to begin
  // without one.
  EXPECT_EQ(run("excavator_cleanup", session), "null");
  EXPECT_EQ(run("excavator_get_bugs", session), "[]");
  // Agent indexes start at zero; a negative one is refused with an error and yields no prompt.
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
  // The two calls have one wrong id each, so each message proves its own check.
  EXPECT_EQ(start("no-such-project", kSessionId), "error: Not found: Project not found: no-such-project");
  EXPECT_EQ(start(f.project_id, "no-such-session"), "error: Not found: Session not found: no-such-session");
  // The empty list alone would not show that nothing was started, since a new run has no bugs
  // either. The registry's missing status does.
  EXPECT_EQ(run("excavator_get_bugs", R"({"session_id":"no-such-session"})"), "[]");
  EXPECT_FALSE(excavator_registry().status("no-such-session"));
}

// A start never loses the bugs found so far: a run still on goes on (the
// answer says so), a stopped one starts again with its bugs, and only a
// start that asks to drop them empties a stopped run's list. The run's
// state reads back for a view that opens on it from another client.
TEST(ExcavatorCommands, AStartKeepsTheBugsFoundSoFar) {
  McpFixture f;
  commands::CommandTable table;
  register_excavator_commands(table);
  auto run = [&](std::string_view name, std::string_view params) {
    auto answer = table.dispatch_web_remote(f.state(), name, *json::parse(params));
    return answer ? json::to_string(*answer) : "error: " + answer.error();
  };
  const std::string s1 = kSessionId;
  const std::string session = R"({"session_id":")" + s1 + R"("})";
  const std::string start = R"({"project_id":")" + f.project_id + R"(","session_id":")" + s1 + R"("})";
  const std::string start_dropping =
      R"({"project_id":")" + f.project_id + R"(","session_id":")" + s1 + R"(","drop_bugs":true})";
  // Every id is followed by a semicolon, so "id-1;" means exactly one bug and an empty string
  // means none.
  const auto bug_ids = [&] {
    std::string ids;
    for (const auto& bug : excavator_registry().bugs(s1)) ids += bug.id + ";";
    return ids;
  };
  // Null stands for no run at all, unlike a stopped run, which reads back as inactive with its
  // count.
  EXPECT_EQ(run("excavator_get_status", session), "null");
  ASSERT_EQ(run("excavator_start", start), R"({"known_issue_count":0})");
  EXPECT_EQ(run("excavator_get_status", session), R"({"active":true,"bug_count":0})");
  ASSERT_TRUE(excavator_registry().record_bug(s1, ExcavatorBug{"id-1", "t", "d", "f.c", 5, std::nullopt, "low", 50, "", 1}));

  struct Step {
    const char* what;
    std::string command;
    std::string params;
    std::string answer;
    std::string status_after;
    std::string bugs_after;
  };
  // The steps depend on their order, each starting from the state the one before left.
  // `already_running` appears only while a run is active, and `drop_bugs` is then ignored, so the
  // count stays 1. The second stop is needed before the dropping start can take effect and bring
  // the count to 0.
  const std::vector<Step> steps{
      {"a second start while the run is on", "excavator_start", start,
       R"({"known_issue_count":0,"already_running":true})", R"({"active":true,"bug_count":1})", "id-1;"},
      {"asking to drop the bugs of a run still on", "excavator_start", start_dropping,
       R"({"known_issue_count":0,"already_running":true})", R"({"active":true,"bug_count":1})", "id-1;"},
      {"the stop", "excavator_stop", session, "null", R"({"active":false,"bug_count":1})", "id-1;"},
      {"a start after the stop", "excavator_start", start, R"({"known_issue_count":0})",
       R"({"active":true,"bug_count":1})", "id-1;"},
      {"a second stop", "excavator_stop", session, "null", R"({"active":false,"bug_count":1})", "id-1;"},
      {"a start after the stop that drops the bugs", "excavator_start", start_dropping, R"({"known_issue_count":0})",
       R"({"active":true,"bug_count":0})", ""},
      {"the clean-up", "excavator_cleanup", session, "null", "null", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(run(step.command, step.params), step.answer);
    // The state is read through the command and the ids straight from the registry, so a count
    // that disagrees with the list would show up.
    EXPECT_EQ(run("excavator_get_status", session), step.status_after);
    EXPECT_EQ(bug_ids(), step.bugs_after);
  }
}

// The prompt is built from the registry's run alone, so no fixture is needed and "s2" is just a
// key.
TEST(ExcavatorCommands, PromptNamesTheAgentAndTheKnownIssues) {
  excavator_registry().start_run("s2", {});
  const auto single = excavator_build_prompt("s2", 0, 1);
  // With one agent, WORKFLOW follows the preceding paragraph directly, which proves that no "You
  // are agent" line was put between them.
  EXPECT_NE(single.find("that's fine.\n\nWORKFLOW:\n"), std::string::npos);
  EXPECT_TRUE(single.ends_with("KNOWN ISSUES (do not duplicate these):\n(none)"));
  const auto third = excavator_build_prompt("s2", 2, 3);
  // The index counts from zero but the text counts from one: index 2 of 3 reads "agent 3 of 3".
  EXPECT_NE(third.find("\nYou are agent 3 of 3. Focus on different files"), std::string::npos);
  // Starting again without a stop replaces the known issues. They are numbered from 1, and the
  // address in parentheses appears only for an issue that has one.
  excavator_registry().start_run("s2", {KnownIssue{"Crash on save", "https://t/1"}, KnownIssue{"Slow", std::nullopt}});
  EXPECT_TRUE(excavator_build_prompt("s2", 0, 1).ends_with(":\n1. Crash on save (https://t/1)\n2. Slow"));
  // The registry outlives this test, so the run is removed by hand.
  excavator_registry().clear_run("s2");
}

}  // namespace
}  // namespace quaverlin::mcp::testing
