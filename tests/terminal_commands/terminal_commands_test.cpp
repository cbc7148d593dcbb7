/*
 * Runs terminal commands by name through a command table, against an app state whose data lies in
 * a temporary folder, and compares the JSON answers and the files left on disk. The plain fixture
 * covers history, recordings and keyframes. A second fixture adds a database, a terminal manager
 * and environment variables so that real processes can start in a worktree, and the token fixtures
 * build on it with a hook on the end of a terminal. The token tests depend on threads and
 * processes reaching a known point, so they poll with a deadline before they check anything.
 */
#include "terminal_commands/terminal_commands.hpp"
#include "terminal_commands/pty_commands.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agents/claude_history.hpp"
#include "agents/codex_session.hpp"
#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "db/startup.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "mcp_auth/session_tokens.hpp"
#include "runtime/runtime.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pty_manager.hpp"

namespace quaverlin::terminal_commands {
namespace {

// Takes the file as raw bytes. A file that cannot be opened gives an empty string, so a missing
// file shows up as a failed comparison and not as an exception.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class TerminalCommandsTest : public ::testing::Test {
 protected:
  // The state is built from the runtime, so the runtime has to be declared before it. The data
  // folder is published here, before a test can invoke a command that works on files in it.
  TerminalCommandsTest() : runtime(runtime::RuntimeOptions{2, 8, {}}), state(runtime) {
    state.publish_data_dir(temp / "data");
    register_terminal_commands(table);
  }

  // The arguments must be valid JSON, as the parse result is dereferenced unchecked. A name the
  // table does not know fails the test here and yields a default answer, so the caller's
  // comparison still runs.
  commands::CommandAnswer invoke(std::string_view name, std::string_view args) {
    auto answer = table.invoke(state, name, commands::InvokePayload(*json::parse(args)));
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(commands::CommandAnswer{});
  }

  // Declared first and so destroyed last: the folder outlasts the state and the runtime that work
  // in it.
  quaverlin::testing::TempDir temp;
  runtime::Runtime runtime;
  app::AppState state;
  commands::CommandTable table;
};

TEST_F(TerminalCommandsTest, HistoryRoundTrip) {
  // Both lines carry the timestamp 5, so the round trip also shows that equal times are neither
  // merged nor reordered.
  EXPECT_EQ(invoke("pty_append_history", R"({"sessionId":"s1","lines":[{"ts":5,"text":"a"},{"ts":5,"text":"b"}]})"),
            (commands::CommandAnswer{true, "null"}));
  EXPECT_EQ(invoke("pty_get_history", R"({"sessionId":"s1"})"),
            (commands::CommandAnswer{true, R"([{"ts":5,"text":"a"},{"ts":5,"text":"b"}])"}));
  // The web remote route is given the key in snake case, and it hands back a JSON value where the
  // desktop route gives JSON text.
  auto remote = table.dispatch_web_remote(state, "pty_get_history", *json::parse(R"({"session_id":"s1"})"));
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->as_array().size(), 2u);
}

TEST_F(TerminalCommandsTest, RecordingsAsBytesAndSummaries) {
  // A session without a recording is a normal answer with null fields, not an error.
  EXPECT_EQ(invoke("get_recording_info", R"({"sessionId":"s1"})"),
            (commands::CommandAnswer{true, R"({"exists":false,"duration_ms":null,"file_size":null})"}));
  std::filesystem::create_directories(temp / "data" / "recordings" / "s1");
  std::ofstream(temp / "data" / "recordings" / "s1" / "live.cast") << "{\"timestamp\":1}\n[3.5,\"o\",\"\"]\n";
  // The last event stands at 3.5 s and the header's timestamp is 1, which gives 3500 - 1000 = 2500
  // ms. The size is 16 bytes of header line plus 13 of event line, line breaks included: 29.
  EXPECT_EQ(invoke("get_recording_info", R"({"sessionId":"s1"})").json,
            R"({"exists":true,"duration_ms":2500,"file_size":29})");
  const auto data = invoke("get_recording_data", R"({"sessionId":"s1"})");
  EXPECT_TRUE(data.ok);
  // The file comes back as a JSON array of byte values: 123, 34 and 116 are the opening brace, the
  // quote and the t of the header.
  EXPECT_TRUE(data.json.starts_with("[123,34,116")) << data.json;
  EXPECT_FALSE(invoke("get_recording_data", R"({"sessionId":"../x"})").ok);
}

TEST_F(TerminalCommandsTest, ExportAndImportStayOnTheDesktop) {
  std::ofstream(temp / "file.cast") << "AB";
  EXPECT_EQ(invoke("import_recording", R"({"filePath":")" + (temp / "file.cast").string() + "\"}"),
            (commands::CommandAnswer{true, "[65,66]"}));
  // The file exists and was just imported by the desktop route, so the refusal comes from the
  // route and not from the path.
  auto remote = table.dispatch_web_remote(state, "import_recording",
                                          *json::parse(R"({"file_path":")" + (temp / "file.cast").string() + "\"}"));
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), "Not available in web remote mode");
}

// An agent resumed in a session's worktree gets the history saved there
// back in its own store first, made to name its new session and folder.
class AgentStartTest : public ::testing::Test {
 protected:
  // The base steps go in order: the data folder and the terminal manager are published, the
  // database is opened and published, and the worktree is made last, so that it exists when a
  // spawn names it as its working folder.
  AgentStartTest() : runtime(runtime::RuntimeOptions{2, 8, {}}), state(runtime) {
    state.publish_data_dir(temp / "data");
    state.publish_terminals(std::make_shared<terminal::PtyManager>());
    // Terminals start only in projects and session worktrees: the worktree
    // lies in the home's worktree folder, which the database's projects join.
    auto db = db::initialize_database(temp / "data");
    // A constructor cannot use the ASSERT macros, which return from the function; the exception
    // makes the test fail before its body runs.
    if (!db) throw std::runtime_error(db.error().display());
    state.db().publish(*db);
    register_pty_commands(table);
    std::filesystem::create_directories(worktree);
  }
  // Ends the terminals while the members still exist, before the state, the runtime and the
  // temporary folder go.
  ~AgentStartTest() override { state.terminals()->shutdown_all(); }

  // The id, agent and folder are pasted into the JSON as they are, so they must need no escaping;
  // `args` is itself the text of a JSON array. The ASSERTs leave just this helper, so the calling
  // test goes on after a failure.
  void spawn(const std::string& id, const std::string& agent, const std::string& args) {
    const std::string payload = R"({"sessionId":")" + id + R"(","command":"/bin/true","args":)" + args +
                                R"(,"cwd":")" + worktree.string() + R"(","cols":80,"rows":24,"agentType":")" + agent +
                                R"("})";
    auto answer = table.invoke(state, "pty_spawn", commands::InvokePayload(*json::parse(payload)));
    ASSERT_TRUE(answer) << "no pty_spawn row";
    ASSERT_TRUE(answer->ok) << answer->json;
  }

  // Set before the runtime starts its threads, put back after they end.
  quaverlin::testing::TempDir temp;
  quaverlin::testing::ScopedEnv env{"HOME", temp.path().string()};
  quaverlin::testing::ScopedEnv codex_home{"CODEX_HOME", (temp / "codex").string()};
  quaverlin::testing::ScopedEnv quaverlin_home{"QUAVERLIN_HOME", (temp / "home").string()};
  runtime::Runtime runtime;
  app::AppState state;
  commands::CommandTable table;
  // Lies below the folder that QUAVERLIN_HOME names. It is built from `temp`, which therefore has
  // to be declared earlier.
  std::filesystem::path worktree = temp / "home" / "w" / "k3v9m2p4q8r1s";
};

TEST_F(AgentStartTest, ClaudeCodeAndCodexGetTheSavedHistoryBack) {
  // The saved line names the old session and folder in two places each: inside the payload and at
  // the top level. The two agents differ in which of these are rewritten.
  ASSERT_TRUE(substrate::zorv::write_history_state(
      substrate::zorv::HistoryKind::agent, worktree,
      R"({"type":"session_meta","payload":{"id":"old","cwd":"/old"},"sessionId":"old","cwd":"/old"})"
      "\n"));

  // Each CLI's own ids are UUIDs.
  const std::string claude_id = "0b8c1d2e-3f40-4a5b-8c6d-7e8f9a0b1c2d";
  const std::string codex_id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  spawn("s1", "claude-code", R"(["--session-id",")" + claude_id + R"("])");
  const auto claude =
      temp / ".claude" / "projects" / agents::claude_project_folder_name(worktree.string()) / (claude_id + ".jsonl");
  // The folder as a quoted JSON string, so it can be set into the expected lines without further
  // quoting.
  const std::string folder = json::to_string(json::Value(worktree.string()));
  // For Claude the top-level session id and both folders change, while the id inside the payload
  // stays "old".
  EXPECT_EQ(read(claude), R"({"type":"session_meta","payload":{"id":"old","cwd":)" + folder +
                              R"(},"sessionId":")" + claude_id + R"(","cwd":)" + folder + "}\n");

  spawn("s2", "codex", R"(["resume",")" + codex_id + R"("])");
  // The log is looked up by the session's id below CODEX_HOME, so the expected file name need not
  // be spelled out here.
  const auto found = agents::find_session_log_file(temp / "codex" / "sessions", codex_id);
  ASSERT_TRUE(found.found) << found.error.value_or("no rollout");
  // For Codex the payload's id and folder change, and the top-level fields keep their old values.
  EXPECT_EQ(read(*found.found), R"({"type":"session_meta","payload":{"id":")" + codex_id + R"(","cwd":)" + folder +
                                    R"(},"sessionId":"old","cwd":"/old"})" + "\n");
}

// The MCP token an agent was started with, as it printed it ("none"
// without one); empty when it printed none in time.
std::string printed_token(terminal::PtyManager& terminals, const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::string out = terminals.get_live_scrollback(id);
    const auto at = out.find("token=");
    // The closing dot shows that the token has arrived whole; output cut off in the middle is read
    // again on the next turn. With "token=none." at the start, `at` is 0 and `end` is 10, so the 4
    // characters from position 6 are returned.
    const auto end = at == std::string::npos ? std::string::npos : out.find('.', at);
    if (end != std::string::npos) return out.substr(at + 6, end - at - 6);
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// An agent's token lives as long as the agent, and its end leaves alone the
// token of whatever started after it: a start again after the agent ended by
// itself, or one made while a kill of the agent still waited for it to end.
class AgentTokenTest : public AgentStartTest {
 protected:
  // With `hold_first_end`, the end of the first agent waits for
  // let_first_end_go (a minute at most), as an agent slow to go holds it.
  explicit AgentTokenTest(bool hold_first_end = false) {
    // Shared with the hook, which is still called after this constructor has returned.
    auto hold = std::make_shared<std::atomic<bool>>(hold_first_end);
    terminal::PtyManagerHooks hooks;
    hooks.terminal_ended = [hold, go = first_end_may_go.get_future().share()](const terminal::EndedTerminal& ended) {
      // The exchange lets just one end see true, so later ends pass straight through. The token is
      // given back after the wait, and so it stays valid while the end is held.
      if (hold->exchange(false)) go.wait_for(std::chrono::minutes(1));
      give_back_agent_token(ended);
    };
    state.terminals()->set_hooks(std::move(hooks));
  }
  // Runs before the base destructor shuts the terminals down, so a held end does not keep that
  // waiting. The hook's shared future stays usable after the promise is destroyed.
  ~AgentTokenTest() override { let_first_end_go(); }

  void let_first_end_go() {
    // Both a test and the destructor may call this, and setting a promise a second time would
    // throw.
    std::call_once(let_go_once, [this] { first_end_may_go.set_value(); });
  }

  // Starts `id` as an agent that prints its token, then runs `then`; the
  // token printed.
  std::string start(const std::string& id, const std::string& then) {
    // The dot in the format is the end mark that printed_token looks for. The script contains
    // quotes, so it goes into the payload through the JSON writer.
    const std::string script = R"(printf 'token=%s.\n' "${QUAVERLIN_MCP_TOKEN:-none}"; )" + then;
    const std::string payload = R"({"sessionId":")" + id + R"(","command":"/bin/sh","args":["-c",)" +
                                json::to_string(json::Value(script)) + R"(],"cwd":")" + worktree.string() +
                                R"(","cols":80,"rows":24})";
    auto answer = table.invoke(state, "pty_spawn", commands::InvokePayload(*json::parse(payload)));
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->json : "no pty_spawn row");
    return printed_token(*state.terminals(), id);
  }

  std::promise<void> first_end_may_go;
  std::once_flag let_go_once;
};

TEST_F(AgentTokenTest, AnAgentStartedAgainAfterItEndedGetsATokenOfItsOwn) {
  const std::string id = "restarted-agent";
  const std::string first = start(id, "exit 0");
  ASSERT_EQ(first.size(), 64U) << first;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The token is printed before the shell exits, so having it does not mean that the agent has
  // ended; the exit has to be awaited separately.
  while (!state.terminals()->exit_status(id) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(state.terminals()->has_exited(id));
  const std::string second = start(id, "exec sleep 30");
  ASSERT_EQ(second.size(), 64U) << second;
  // The first token is gone, and the second one leads to the same session id: the end of the first
  // agent did not take its successor's token along.
  EXPECT_FALSE(mcp_auth::session_tokens().lookup(first));
  EXPECT_EQ(mcp_auth::session_tokens().lookup(second), mcp_auth::TokenHolder{id});
}

class HeldAgentTokenTest : public AgentTokenTest {
 protected:
  HeldAgentTokenTest() : AgentTokenTest(true) {}
};

TEST_F(HeldAgentTokenTest, AStartMadeWhileAKilledAgentEndsWaitsForTheEndAndKeepsItsOwnToken) {
  const std::string id = "replaced-agent";
  const std::string first = start(id, "exec sleep 30");
  ASSERT_EQ(first.size(), 64U) << first;
  // The kill blocks until the end is let go, so it needs a thread of its own. Should an ASSERT
  // leave the test early, the futures' destructors wait for their threads, which the hook's limit
  // of one minute lets finish.
  auto killed = std::async(std::launch::async, [&] {
    return table.invoke(state, "pty_kill", commands::InvokePayload(*json::parse(R"({"sessionId":")" + id + "\"}")));
  });
  // The kill has taken the agent out; its end waits.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (state.terminals()->contains(id) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto second = std::async(std::launch::async, [&] { return start(id, "exec sleep 30"); });
  // The start waits behind the kill, which waits for the end: no new agent
  // runs beside the one going, and the old token holds until that end.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until the second start is queued. Letting the end go sooner could let the kill finish
  // first, and the overlap would not be tested.
  while (spawn_turn_waiters(id) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(spawn_turn_waiters(id), 1U);
  EXPECT_EQ(mcp_auth::session_tokens().lookup(first), mcp_auth::TokenHolder{id});
  let_first_end_go();
  ASSERT_TRUE(killed.get());
  const std::string second_token = second.get();
  ASSERT_EQ(second_token.size(), 64U) << second_token;
  EXPECT_FALSE(mcp_auth::session_tokens().lookup(first));
  EXPECT_EQ(mcp_auth::session_tokens().lookup(second_token), mcp_auth::TokenHolder{id});
}

TEST_F(TerminalCommandsTest, KeyframesGoOnTheLiveTapeOnly) {
  // Gives the error text of a refused call, or "ok" for one that went through, so that an
  // unexpected success fails the search and shows in the message.
  auto refused = [&](std::string_view args) {
    const auto answer = invoke("write_recording_keyframe", args);
    return answer.ok ? std::string("ok") : answer.json;
  };
  EXPECT_NE(refused(R"({"sessionId":"s1","data":"x"})").find("Terminal manager not initialized"), std::string::npos);
  state.publish_terminals(std::make_shared<terminal::PtyManager>());
  // No tape: nothing is created.
  EXPECT_NE(refused(R"({"sessionId":"s1","data":"x"})").find("Recording not found"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(temp / "data" / "recordings" / "s1" / "live.cast"));
  EXPECT_NE(refused(R"({"sessionId":"../s1","data":"x"})").find("Invalid session ID"), std::string::npos);
  std::filesystem::create_directories(temp / "data" / "recordings" / "s1");
  std::ofstream(temp / "data" / "recordings" / "s1" / "live.cast") << "{\"version\":2,\"timestamp\":1}\n";
  // On the successful call the text holds quotes and a line break, which would split the event
  // over two lines if written raw.
  auto remote = table.dispatch_web_remote(state, "write_recording_keyframe",
                                          *json::parse(R"({"session_id":"s1","data":"a \"screen\"\nline"})"));
  ASSERT_TRUE(remote) << remote.error();
  std::ifstream tape(temp / "data" / "recordings" / "s1" / "live.cast");
  std::string header, keyframe;
  std::getline(tape, header);
  std::getline(tape, keyframe);
  // The client's text travels base64-encoded: quotes and line breaks are safe.
  EXPECT_TRUE(keyframe.starts_with("[")) << keyframe;
  // The time at the front of the event depends on the run, so just the start and the end of the
  // line are compared.
  EXPECT_TRUE(keyframe.ends_with(R"(,"k","YSAic2NyZWVuIgpsaW5l"])")) << keyframe;
}

}  // namespace
}  // namespace quaverlin::terminal_commands
