/*
 * Drives agent configurations from the stored row to what each agent's CLI or settings file ends
 * up holding, and guest agents beside a session. The tests build an AgentFixture, whose fake CLIs
 * log their calls and keep one registration, then go through the command functions and read the
 * logs, files, rows and events. Registration and approval changes are follow-up work that may
 * outlast the command, so wait_for_follow_ups has to come before a log or settings file is read.
 * The fixture changes HOME and other process-wide settings, so two fixtures must not be alive at
 * once.
 */
#include "agent_config_commands/agent_config_commands.hpp"

#include <tuple>

#include <gtest/gtest.h>

#include "agent_config_commands/agent_fixture.hpp"
#include "agent_config_commands/agent_program.hpp"
#include "agent_config_commands/agent_startup.hpp"
#include "agent_config_commands/guest_agent_commands.hpp"
#include "db/cli_session_ids.hpp"
#include "db/projects.hpp"
#include "session_registry/session_manager.hpp"
#include "agent_configs/follow_up.hpp"
#include "agent_configs/mcp_registration.hpp"
#include "agent_configs/registration_withdrawal.hpp"
#include "json/parse.hpp"

namespace quaverlin::agent_config_commands {
namespace {

using testing::AgentFixture;
using testing::read_text;
using testing::write_text;

// The port has to equal the one AgentFixture publishes in its constructor; the expected arguments
// and entries below are built from this address.
const std::string kUrl = "http://127.0.0.1:45007/mcp";

// An empty name falls back to the type. The name is therefore set first: once type has been moved
// from, the fallback would copy an unspecified value.
db::CreateAgentConfig config_of(std::string type, std::string path, std::string name = "") {
  db::CreateAgentConfig config;
  config.name = name.empty() ? type : name;
  config.agent_type = std::move(type);
  config.executable_path = std::move(path);
  return config;
}

TEST(AgentProgram, IsFoundAsAnExecutablePathOrANameOnPath) {
  AgentFixture fx;
  const auto cli = fx.fake_cli("my-agent");
  const auto plain = std::filesystem::path(cli).parent_path() / "notes.txt";
  write_text(plain, "not a program\n");
  struct Case {
    std::string program;
    bool found;
  };
  // The padded path must be found, so blanks around a program are ignored. A bare name such as sh
  // is looked up on PATH, while notes.txt exists but is not executable. The last row passes its
  // length of 4 to keep the NUL inside the string: cut at the NUL it would read sh, which is
  // found, so it has to be refused as a whole.
  const std::vector<Case> cases{
      {cli, true},
      {"  " + cli + " ", true},
      {"/bin/sh", true},
      {"sh", true},
      {plain.string(), false},
      {"/no/such/agent", false},
      {"bin/sh", false},
      {"no-such-agent-cli-7f3a", false},
      {"", false},
      {std::string("sh\0x", 4), false},
  };
  for (const auto& c : cases) {
    const auto check = check_agent_program(c.program);
    EXPECT_EQ(check.found, c.found) << c.program;
    // The path is present exactly when the program is found, so callers may rely on either one.
    EXPECT_EQ(check.path.has_value(), c.found) << c.program;
    if (check.path) {
      EXPECT_TRUE(agents::is_executable_path(*check.path)) << *check.path;
    }
  }
  // A full path comes back unchanged, not resolved to some other spelling.
  EXPECT_EQ(check_agent_program(cli).path, cli);
}

TEST(AgentConfigCommands, CreatingRegistersOurServerInEachCliWithTheTokenFromTheEnvironment) {
  AgentFixture fx;
  const auto claude = fx.fake_cli("claude");
  const auto codex = fx.fake_cli("codex");
  const auto gemini = fx.fake_cli("gemini");
  ASSERT_TRUE(create_agent_config(fx.state(), config_of("claude-code", claude)));
  ASSERT_TRUE(create_agent_config(fx.state(), config_of("codex", codex)));
  ASSERT_TRUE(create_agent_config(fx.state(), config_of("gemini-cli", gemini)));
  agent_configs::wait_for_follow_ups();
  // The token itself never appears in the arguments: the header holds a ${...} reference for the
  // CLI to fill in from its environment. The tabs are the fixture's separators between logged
  // arguments.
  const std::string http_add = "mcp\tadd\t--transport\thttp\t--scope\tuser\tquaverlin\t" + kUrl +
                               "\t--header\tAuthorization: Bearer ${QUAVERLIN_MCP_TOKEN}";
  // The check comes first. The fake has no state file yet, so its get fails and the add follows.
  EXPECT_EQ(fx.calls("claude"), (std::vector<std::string>{"mcp\tget\tquaverlin", http_add}));
  // Gemini CLI has no `mcp get`: its entry goes into the settings file it reads.
  EXPECT_TRUE(fx.calls("gemini").empty());
  EXPECT_EQ(*json::parse(read_text(fx.home() / ".gemini" / "settings.json"))->find("mcpServers")->find("quaverlin"),
            agent_configs::gemini_mcp_entry(kUrl));
  // Codex is given the name of the variable through an option of its own, where Claude gets a
  // header with a reference in it.
  EXPECT_EQ(fx.calls("codex"),
            (std::vector<std::string>{"mcp\tget\tquaverlin",
                                      "mcp\tadd\tquaverlin\t--url\t" + kUrl +
                                          "\t--bearer-token-env-var\tQUAVERLIN_MCP_TOKEN"}));

  // The same agent type again: the stored row comes back, and the current
  // registration is only checked.
  auto again = create_agent_config(fx.state(), config_of("codex", "/elsewhere/codex", "Other"));
  ASSERT_TRUE(again);
  // The name and path of the second request, Other and /elsewhere/codex, are dropped in favour of
  // the stored ones.
  EXPECT_EQ(again->name, "codex");
  EXPECT_EQ(again->executable_path, codex);
  agent_configs::wait_for_follow_ups();
  // Two calls from the first creation, get and add, plus one get from the repeat. The fake's get
  // now prints the address that add stored, so no further add is needed.
  EXPECT_EQ(fx.calls("codex").size(), 3U);
  EXPECT_EQ(fx.calls("codex").back(), "mcp\tget\tquaverlin");
  EXPECT_EQ(list_agent_configs(fx.state())->size(), 3U);
  // Three creations and the repeat make four events: the repeat is announced as created too,
  // although the list still holds three rows.
  auto events = fx.events(4);
  ASSERT_EQ(events.size(), 4U);
  EXPECT_EQ(events[3].first, "agent_configs:created");
}

TEST(AgentConfigCommands, ADeadRegistrationIsReplacedAtStartUp) {
  AgentFixture fx;
  const auto claude = fx.fake_cli("claude");
  // What an older run (another port, no token) left behind.
  write_text(fx.bin_dir() / "claude.state", "quaverlin\nhttp://127.0.0.1:45999/mcp\n");
  // The state file makes get succeed, but with an address that is not ours. That leads to three
  // calls: get, remove, then add, with the old entry taken out before the new one goes in under
  // the same name.
  ASSERT_TRUE(create_agent_config(fx.state(), config_of("claude-code", claude)));
  agent_configs::wait_for_follow_ups();
  auto calls = fx.calls("claude");
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[1], "mcp\tremove\tquaverlin");
  EXPECT_TRUE(calls[2].starts_with("mcp\tadd\t"));
  EXPECT_TRUE(run_agent_mcp_registrations(fx.state(), {}));
  agent_configs::wait_for_follow_ups();
  EXPECT_EQ(fx.calls("claude").size(), 4U);  // now current: checked only
}

TEST(AgentConfigCommands, OpenCodeGetsItsEntryInOpencodeJsonBesideTheUsersSettings) {
  AgentFixture fx;
  const auto file = fx.xdg_config() / "opencode" / "opencode.json";
  const std::string original = "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"mcp\": {\n"
                               "    \"other\": {\"type\": \"local\", \"command\": [\"x\"]}\n  },\n  \"theme\": \"dark\"\n}\n";
  write_text(file, original);
  // No fake CLI is made here: the entry has to arrive by an edit of the file, not through a
  // program's mcp add.
  ASSERT_TRUE(create_agent_config(fx.state(), config_of("opencode", "opencode")));
  agent_configs::wait_for_follow_ups();
  const std::string text = read_text(file);
  // Compared byte for byte, since parsing and rewriting the file would give the same data but lose
  // the user's layout. The one-line "other" entry stays on its line and gains just the comma that
  // the new neighbour needs.
  EXPECT_EQ(text, "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"mcp\": {\n"
                  "    \"other\": {\"type\": \"local\", \"command\": [\"x\"]},\n"
                  "    \"quaverlin\": {\n      \"type\": \"remote\",\n      \"url\": \"" + kUrl + "\",\n"
                  "      \"headers\": {\n        \"Authorization\": \"Bearer {env:QUAVERLIN_MCP_TOKEN}\"\n      }\n"
                  "    }\n  },\n  \"theme\": \"dark\"\n}\n");
}

TEST(AgentConfigCommands, AnUnparsableConfigurationFileIsLeftAsItIs) {
  AgentFixture fx;
  const auto file = fx.xdg_config() / "opencode" / "opencode.json";
  write_text(file, "{ \"mcp\": { // a comment\n");
  // Creation still succeeds: the row is stored, and the trouble with the settings file does not
  // reach the caller.
  ASSERT_TRUE(create_agent_config(fx.state(), config_of("opencode", "opencode")));
  agent_configs::wait_for_follow_ups();
  EXPECT_EQ(read_text(file), "{ \"mcp\": { // a comment\n");
}

// The files where each agent's approval setting lives. For Claude and Codex this is not where the
// fixture keeps the registration, which is the fake CLI's state file; Gemini and opencode hold
// both in one file.
struct ApprovalFiles {
  std::filesystem::path claude, opencode, gemini, codex;
};

ApprovalFiles approval_files(AgentFixture& fx) {
  // The values are matched to the fields by position, so this order must follow the declaration:
  // claude, opencode, gemini, codex. A swap would still compile, as the types are the same.
  return {fx.home() / ".claude" / "settings.json", fx.xdg_config() / "opencode" / "opencode.json",
          fx.home() / ".gemini" / "settings.json", fx.home() / ".codex" / "config.toml"};
}

// Comments, a blank line and a foreign table are there to be lost by anything that rewrites the
// TOML instead of editing its text.
constexpr std::string_view kCodexToml = "# my codex settings\nmodel = \"gpt-5\"  # default\n\n"
                                        "[mcp_servers.docs]\nurl = \"https://example.invalid/mcp\"\n";
// The allow list already has one entry, so adding ours must also put a comma after Bash(ls), and
// removing ours must take that comma away again.
constexpr std::string_view kClaudeSettings = "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls)\"\n"
                                             "    ]\n  },\n  \"model\": \"opus\"\n}\n";

// Creates the four configurations with files the user already has.
std::vector<std::string> four_agents(AgentFixture& fx, const ApprovalFiles& files) {
  // The user's files must exist before the agents are created, so that the later edits meet
  // existing content. The Gemini and opencode files are not seeded; registration creates them.
  write_text(files.codex, kCodexToml);
  write_text(files.claude, kClaudeSettings);
  std::vector<std::string> ids;
  for (const auto& [type, program] : std::vector<std::pair<std::string, std::string>>{
           {"claude-code", "claude"}, {"codex", "codex"}, {"gemini-cli", "gemini"}, {"opencode", "opencode"}}) {
    auto row = create_agent_config(fx.state(), config_of(type, fx.fake_cli(program)));
    EXPECT_TRUE(row);
    ids.push_back(row->id);
  }
  // Waiting here lets callers take the files as they stand after registration and before any
  // approval change.
  agent_configs::wait_for_follow_ups();
  return ids;
}

// Sets a single field of the update; fields left unset keep their stored values.
Result<db::AgentConfig> set_auto_approve(AgentFixture& fx, const std::string& id, bool on) {
  db::UpdateAgentConfig update;
  update.auto_approve_tools = on;
  return update_agent_config(fx.state(), id, update);
}

// Text that does not parse fails the test and yields a default value. EXPECT is used because
// ASSERT returns without a value, which a function with a result cannot do.
json::Value json_of(const std::filesystem::path& file) {
  auto value = json::parse(read_text(file));
  EXPECT_TRUE(value) << file;
  return value ? *value : json::Value();
}

TEST(AgentConfigCommands, AutoApprovalIsAddedAndRemovedLeavingTheUsersLinesByteIdentical) {
  AgentFixture fx;
  const auto files = approval_files(fx);
  const auto ids = four_agents(fx, files);
  // Taken after registration, so it already holds our server entry and differs from the later file
  // by the approval alone.
  const std::string opencode_before = read_text(files.opencode);
  for (const auto& id : ids) ASSERT_TRUE(set_auto_approve(fx, id, true));
  agent_configs::wait_for_follow_ups();
  EXPECT_EQ(read_text(files.claude), "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls)\",\n"
                                     "      \"mcp__quaverlin__*\"\n    ]\n  },\n  \"model\": \"opus\"\n}\n");
  // The new table goes at the end after one blank line, which leaves the user's text as an
  // untouched prefix.
  EXPECT_EQ(read_text(files.codex),
            std::string(kCodexToml) + "\n[apps.quaverlin]\ndefault_tools_approval_mode = \"auto\"\n");
  // Gemini's approval is a trust flag inside our server entry, so registration and approval write
  // to the same object and must not undo each other.
  json::Value approved = agent_configs::gemini_mcp_entry(kUrl);
  approved.as_object().insert_or_assign("trust", true);
  EXPECT_EQ(json_of(files.gemini), json::Value(json::Object{{"mcpServers", json::Object{{"quaverlin", approved}}}}));
  EXPECT_EQ(json_of(files.opencode).find("permission")->find("quaverlin_*")->as_string(), "allow");

  for (const auto& id : ids) ASSERT_TRUE(set_auto_approve(fx, id, false));
  agent_configs::wait_for_follow_ups();
  // Switching off has to restore the exact bytes, including the comma and the blank line that
  // switching on had added.
  EXPECT_EQ(read_text(files.claude), kClaudeSettings);
  EXPECT_EQ(read_text(files.codex), kCodexToml);
  EXPECT_EQ(json_of(files.gemini),
            json::Value(json::Object{{"mcpServers", json::Object{{"quaverlin", agent_configs::gemini_mcp_entry(kUrl)}}}}));
  // In opencode's file the permission object stays behind, empty, so this file does not return to
  // its earlier text.
  EXPECT_EQ(json_of(files.opencode).find("permission")->as_object().size(), 0U);
  // Because of that leftover object the comparison drops the last two characters, where the
  // document closes; the rest must still be there as one unbroken run.
  EXPECT_NE(read_text(files.opencode).find(opencode_before.substr(0, opencode_before.size() - 2)), std::string::npos);
}

TEST(AgentConfigCommands, TwentyRapidTogglesLeaveEveryFileValidInTheLastState) {
  AgentFixture fx;
  const auto files = approval_files(fx);
  const auto ids = four_agents(fx, files);
  // There is no wait between rounds, so changes to the same file are requested while earlier ones
  // may still be pending. Even rounds switch on and odd ones off, and round 19 is the last.
  for (int round = 0; round < 20; ++round) {
    for (const auto& id : ids) ASSERT_TRUE(set_auto_approve(fx, id, round % 2 == 0));
  }
  // The twentieth toggle switched it off; one more turns it on.
  for (const auto& id : ids) ASSERT_TRUE(set_auto_approve(fx, id, true));
  agent_configs::wait_for_follow_ups();
  const auto claude = json_of(files.claude);
  // Two entries are the user's Bash(ls) and ours. Toggles that added without checking would leave
  // duplicates and a larger count.
  EXPECT_EQ(claude.find("permissions")->find("allow")->as_array().size(), 2U);
  EXPECT_TRUE(json_of(files.gemini).find("mcpServers")->find("quaverlin")->find("trust")->as_bool());
  EXPECT_EQ(json_of(files.opencode).find("permission")->find("quaverlin_*")->as_string(), "allow");
  EXPECT_EQ(read_text(files.codex),
            std::string(kCodexToml) + "\n[apps.quaverlin]\ndefault_tools_approval_mode = \"auto\"\n");
  for (const auto& id : ids) ASSERT_TRUE(set_auto_approve(fx, id, false));
  agent_configs::wait_for_follow_ups();
  // After 22 changes for each agent the texts must match the originals, so no blank line or comma
  // may pile up along the way.
  EXPECT_EQ(read_text(files.codex), kCodexToml);
  EXPECT_EQ(read_text(files.claude), kClaudeSettings);
}

// The registration leaves the agents when the program ends and comes back
// when it starts; so does the allowance, which Gemini CLI keeps inside that
// entry, while the agent's auto-approval is on, and only then.
TEST(AgentConfigCommands, AutoApprovalSurvivesARestart) {
  AgentFixture fx;
  const auto files = approval_files(fx);
  const auto ids = four_agents(fx, files);
  const auto types = std::vector<std::string>{"claude-code", "codex", "gemini-cli", "opencode"};
  // Plays one end and one start of the program: withdraw, wait, check, register, wait. The first
  // wait matters, as the check in between needs the withdrawal finished. An ASSERT that fails in
  // here leaves the lambda, not the test.
  const auto restart = [&] {
    agent_configs::withdraw_agent_mcp_registrations(fx.state().runtime(), list_agent_configs(fx.state()).value(),
                                                    std::chrono::minutes(5));
    agent_configs::wait_for_follow_ups();
    // Gone whole, as the user's file holds no server of ours while we do not run.
    EXPECT_EQ(read_text(files.gemini).find(kUrl), std::string::npos) << read_text(files.gemini);
    ASSERT_TRUE(run_agent_mcp_registrations(fx.state(), {}));
    agent_configs::wait_for_follow_ups();
  };
  // The second true follows an off state that went through two restarts, so switching on again
  // must work from there as well.
  for (const bool on : {true, false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    for (const auto& id : ids) ASSERT_TRUE(set_auto_approve(fx, id, on));
    agent_configs::wait_for_follow_ups();
    // The first restart begins with what the toggle wrote, the second with what the first restart
    // wrote back, which shows that restoring can be repeated.
    for (int start = 0; start < 2; ++start) {
      restart();
      for (const auto& type : types) EXPECT_EQ(fx.auto_approved(type), on) << type << " after restart " << start;
      json::Value entry = agent_configs::gemini_mcp_entry(kUrl);
      // The entry is compared whole, so while approval is off even a trust key set to false would
      // fail.
      if (on) entry.as_object().insert_or_assign("trust", true);
      // Kept in a named value because find returns pointers into it, and these are used until the
      // end of the loop body.
      const auto gemini = json_of(files.gemini);
      const json::Value* servers = gemini.find("mcpServers");
      const json::Value* registered = servers ? servers->find("quaverlin") : nullptr;
      ASSERT_NE(registered, nullptr) << read_text(files.gemini);
      EXPECT_EQ(*registered, entry) << read_text(files.gemini);
    }
  }
}

TEST(AgentConfigCommands, RecordsErrorsAndEvents) {
  AgentFixture fx;
  auto config = config_of("custom", "/bin/true");
  config.args = std::vector<std::string>{"--flag", "two words"};
  auto row = create_agent_config(fx.state(), config);
  ASSERT_TRUE(row);
  // The arguments are stored as JSON text, which keeps "two words" as one argument.
  EXPECT_EQ(row->args, R"(["--flag","two words"])");
  EXPECT_FALSE(row->auto_approve_tools);
  EXPECT_EQ(row->created_at, row->updated_at);
  auto empty_args = config_of("other", "/bin/true");
  // An empty list is stored as [], a value of its own and not the absence of arguments.
  empty_args.args = std::vector<std::string>{};
  EXPECT_EQ(create_agent_config(fx.state(), empty_args)->args, "[]");

  db::UpdateAgentConfig rename;
  rename.name = "Renamed";
  auto renamed = update_agent_config(fx.state(), row->id, rename);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "Renamed");
  EXPECT_EQ(renamed->executable_path, "/bin/true");
  // A kind belongs to one agent at a time. The name in the message is that of the agent holding
  // it, which config_of also set to other.
  db::UpdateAgentConfig clash;
  clash.agent_type = "other";
  auto clashed = update_agent_config(fx.state(), row->id, clash);
  ASSERT_FALSE(clashed);
  EXPECT_EQ(clashed.error().display(), "The kind other is already the kind of the agent other: give this one another kind, or edit that one.");

  EXPECT_EQ(get_agent_config(fx.state(), "nope").error().text(), "Agent config not found: nope");
  EXPECT_EQ(update_agent_config(fx.state(), "nope", rename).error().text(), "Agent config not found: nope");
  // While sessions name the agent it stays, and the refusal names them.
  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  auto project = db::insert_project_row(*db, db::CreateProject{"demo", "/tmp/demo", std::nullopt, std::nullopt,
                                                               std::string("cloned"), std::nullopt, std::nullopt});
  ASSERT_TRUE(project) << project.error().display();
  struct Using {
    std::string id, title, created_at;
  };
  // s-2 has no title and the earlier date. The refusal below lists feature/untitled before Fix the
  // parser, so sessions are ordered by creation time, not by insertion, and the branch name stands
  // in for an empty title.
  for (const Using& u : {Using{"s-1", "Fix the parser", "2026-01-02"}, Using{"s-2", "", "2026-01-01"}}) {
    // The session rows carry the kind other although the agent is of kind custom: what ties them
    // to the agent is agent_config_id, not the kind.
    auto inserted = db::execute_write(*db,
                                      "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, title, "
                                      "branch_name, created_at, updated_at) VALUES (?, ?, ?, 'other', ?, "
                                      "'feature/untitled', ?, ?)",
                                      {u.id, project->id, row->id, u.title, u.created_at, u.created_at});
    ASSERT_TRUE(inserted) << inserted.error().display();
  }
  auto refused = delete_agent_config(fx.state(), row->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Renamed is the agent of 2 sessions (feature/untitled, Fix the parser): delete those sessions first, "
            "or edit the agent instead.");
  // The refused deletion must leave the row in place.
  ASSERT_TRUE(get_agent_config(fx.state(), row->id));
  ASSERT_TRUE(db::execute_write(*db, "DELETE FROM sessions_v2 WHERE agent_config_id = ?", {row->id}));
  ASSERT_TRUE(delete_agent_config(fx.state(), row->id));
  EXPECT_EQ(delete_agent_config(fx.state(), row->id).error().text(), "Agent config not found: " + row->id);

  // Two creations, one rename and one deletion make four; the clash, the unknown ids and the
  // refused deletion send no event.
  auto events = fx.events(4);
  ASSERT_EQ(events.size(), 4U);
  EXPECT_EQ(events[2].first, "agent_configs:updated");
  EXPECT_EQ(events[3], (std::pair<std::string, std::string>{"agent_configs:deleted", R"({"id":")" + row->id + "\"}"}));
}

TEST(AgentConfigCommands, DatabaseCommandsWaitForTheDatabase) {
  testing::TempEnv env;
  runtime::Runtime runtime(runtime::RuntimeOptions{1, 2, {}});
  // No database is published on this state, unlike the fixture's, so the commands have to answer
  // with an error instead of waiting or crashing.
  app::AppState state(runtime);
  EXPECT_EQ(list_agent_configs(state).error().text(), "Database not initialized");
  EXPECT_EQ(create_agent_config(state, config_of("codex", "codex")).error().text(), "Database not initialized");
  EXPECT_TRUE(run_agent_mcp_registrations(state, {}));  // skipped, not failed
}

TEST(AgentStartup, AMovedProgramIsFoundAgainAndAMissingOneStaysUnregistered) {
  AgentFixture fx;
  const auto claude = fx.fake_cli("claude");
  // PATH is narrowed to the fixture's folder, which holds claude and no codex. Otherwise a codex
  // installed on the machine could be found and change the result.
  testing::ScopedEnv path("PATH", fx.bin_dir().string());
  auto moved = create_agent_config(fx.state(), config_of("claude-code", "/gone/claude"));
  auto missing = create_agent_config(fx.state(), config_of("codex", "/gone/codex"));
  auto custom = create_agent_config(fx.state(), config_of("my-agent", "/gone/agent"));
  ASSERT_TRUE(moved && missing && custom);
  agent_configs::wait_for_follow_ups();
  // The session manager is published before the check, because the check's outcome is read from it
  // as well as from the rows.
  auto sessions = std::make_shared<session_registry::SessionManager>(fx.data_dir(), std::make_shared<db::DbSlot>());
  fx.state().publish_sessions(sessions);
  ASSERT_TRUE(check_agent_executables(fx.state()));
  EXPECT_EQ(get_agent_config(fx.state(), moved->id)->executable_path, claude);
  // When the search finds nothing the stored path is kept, not emptied.
  EXPECT_EQ(get_agent_config(fx.state(), missing->id)->executable_path, "/gone/codex");
  EXPECT_EQ(sessions->agent_type_of(moved->id), "claude-code");
  // The missing Codex is withheld from the session manager, while my-agent is passed on although
  // its path does not exist either.
  EXPECT_EQ(sessions->agent_type_of(missing->id), std::nullopt);
  EXPECT_EQ(sessions->agent_type_of(custom->id), "my-agent");
}

}  // namespace
}  // namespace quaverlin::agent_config_commands

namespace quaverlin::agent_config_commands {
namespace {

TEST(GuestAgents, KeysIdsListingAndDeletion) {
  testing::AgentFixture fx;
  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  auto project = db::insert_project_row(*db, db::CreateProject{"demo", "/tmp/demo", std::nullopt, std::nullopt,
                                                               std::string("cloned"), std::nullopt, std::nullopt});
  ASSERT_TRUE(project) << project.error().display();
  ASSERT_TRUE(db::execute_write(*db,
                                "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                "updated_at) VALUES ('cfg', 'Claude', 'claude-code', '/bin/true', 'now', 'now')",
                                {}));
  // Two sessions differ in deleted_at: the second row is still in the table but counts as deleted,
  // so looking for the id alone would wrongly accept it.
  for (const char* sql : {"INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, "
                          "updated_at) VALUES ('session-1', ?, 'cfg', 'claude-code', 'now', 'now')",
                          "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, "
                          "updated_at, deleted_at) VALUES ('gone', ?, 'cfg', 'claude-code', 'now', 'now', 'now')"}) {
    auto seeded = db::execute_write(*db, sql, {project->id});
    ASSERT_TRUE(seeded) << seeded.error().display();
  }
  // No guest beside a session that is not there (or deleted), nor of an
  // agent that is not there: nothing would ever take such a row away.
  for (const auto& [session, config, text] :
       {std::tuple{"no-such-session", "cfg", "Session no-such-session not found"},
        std::tuple{"gone", "cfg", "Session gone not found"},
        std::tuple{"session-1", "no-such-config", "Agent config not found: no-such-config"}}) {
    auto refused = create_guest_agent(fx.state(), session, config, "claude-code");
    ASSERT_FALSE(refused) << session;
    // Code and text are both checked, as the text tells which of the two, session or agent, was
    // not found.
    EXPECT_EQ(refused.error().code(), error::ErrorCode::not_found);
    EXPECT_EQ(refused.error().text(), text);
  }
  auto claude = create_guest_agent(fx.state(), "session-1", "cfg", "claude-code");
  // The guest's kind comes from the call, not from the configuration: cfg is of kind claude-code,
  // yet a codex guest is accepted.
  auto codex = create_guest_agent(fx.state(), "session-1", "cfg", "codex");
  ASSERT_TRUE(claude && codex) << (claude ? codex.error().display() : claude.error().display());
  EXPECT_TRUE(claude->pty_key.starts_with("session-1::guest:"));
  // Six characters follow the prefix and tell guests of the same session apart.
  EXPECT_EQ(claude->pty_key.size(), std::string("session-1::guest:").size() + 6);
  // The Codex guest's CLI session id can be worked out again from its kind and key. Claude's must
  // not equal the one worked out that way; value_or covers a kind for which none is derived.
  EXPECT_EQ(codex->cli_session_id, db::agent_cli_session_uuid("codex", codex->pty_key));
  EXPECT_NE(claude->cli_session_id, db::agent_cli_session_uuid("claude-code", claude->pty_key).value_or(""));
  auto listed = get_guest_agents(fx.state(), "session-1");
  ASSERT_EQ(listed->size(), 2U);
  // Guests are listed in the order they were created, so codex comes last.
  EXPECT_EQ(listed->back().id, codex->id);
  EXPECT_TRUE(get_guest_agents(fx.state(), "other")->empty());
  ASSERT_TRUE(delete_guest_agent(fx.state(), claude->id));
  ASSERT_TRUE(delete_guest_agent(fx.state(), "no-such-id"));  // quietly
  auto events = fx.events(3);
  ASSERT_EQ(events.size(), 3U);
  // The event carries the session and the key besides the id, since the row can no longer be
  // looked up once it is deleted.
  EXPECT_EQ(events[2], (std::pair<std::string, std::string>{
                           "guest_agents:deleted", R"({"id":")" + claude->id + R"(","parent_session_id":"session-1",)"
                                                   R"("pty_key":")" + claude->pty_key + "\"}"}));
}

}  // namespace
}  // namespace quaverlin::agent_config_commands
