// The terminal rows of the application's command table, over the web remote
// and in process, on the terminal manager the application installs: a real
// shell in a pty, its output as events, and the MCP token its start issues.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "application/command_table.hpp"
#include "db/projects.hpp"

#include "application/application_wiring.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "mcp/server.hpp"
#include "sandbox/launch.hpp"
#include "session_registry/session_manager.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "mcp_auth/session_tokens.hpp"
#include "terminal/pty_manager.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::application {
namespace {

using web_remote::json_string;

// Runs terminal commands by name in two ways: as a script of JSON steps that run_client plays over
// one web connection, with one result for each step, or through dispatch_web_remote on the command
// table, which hands back the answer or its error text directly. WiredRemote prepares the
// application for both, so the terminals a command starts are the ones app.state().terminals()
// shows to the checks. Output arrives on its own time: scripts wait for it with await steps, and
// in-process tests poll the live scrollback until a marker shows up. Shells that must stay alive
// after their output end in exec cat and run until pty_kill or the fixture's destructor ends them.
std::string text(const json::Value& value) { return json::to_string(value); }

// The bytes of `input` as the JSON array of byte values the rows take.
std::string bytes(std::string_view input) {
  std::string out = "[";
  for (std::size_t i = 0; i < input.size(); ++i) {
    // The comma goes before every element but the first, so "hi" gives [104,105] and an empty
    // input gives [].
    if (i > 0) out += ',';
    // Plain char may be signed: without the cast the byte 0xC3 would be written as -61, which is
    // no u8, instead of 195.
    out += std::to_string(static_cast<unsigned char>(input[i]));
  }
  return out + "]";
}

// The inverse of bytes(): pty_get_scrollback answers with an array of byte values, and this joins
// them into a string that can be searched. A value that is not an array of unsigned numbers does
// not belong here.
std::string decode(const json::Value& array) {
  std::string out;
  for (const auto& byte : array.as_array()) out.push_back(static_cast<char>(byte.as_unsigned()));
  return out;
}

// The server fixture with the application's own services installed on its state. The base is built
// before this constructor's body and destroyed after this destructor's, so app.state() can be used
// in both.
struct WiredRemote : web_remote::ServerFixture {
  WiredRemote() {
    // Terminals start only in projects the project list shows.
    app.show_project();
    // The data folder is published on the state and also handed to the installer, both from the
    // same environment, so the two agree on where data is kept.
    app.state().publish_data_dir(app.env().data_dir());
    // From here on state().terminals() gives the application's terminal manager, which the tests
    // dereference without a check.
    install_application_slots(app.state(), app.env().data_dir());
  }
  // Ends what a test left running. A failed ASSERT returns from the test before its pty_kill, and
  // a shell in exec cat would not end by itself. The manager may be null, hence the test in the
  // condition.
  ~WiredRemote() {
    if (auto terminals = app.state().terminals()) terminals->shutdown_all();
  }
  // Builds one request step for run_client on the connection "a". The parameters must already be
  // JSON, since they are pasted in unquoted: request("pty_kill", "{}") ends in "params":{}. The
  // step names no id; the answers show that requests are numbered from 1 in the order they are
  // sent.
  std::string request(const std::string& command, const std::string& params) {
    return R"({"op":"request","conn":"a","command":")" + command + R"(","params":)" + params + "}";
  }
};

// Takes one terminal through its whole life in a single script, then goes on calling commands on
// the dead one, to show which of them still answer.
TEST(TerminalRows, ShellOverTheWebRemoteSpawnsWritesResizesAndIsKilled) {
  WiredRemote f;
  // json_string quotes and escapes the path, so that any folder name keeps the parameters valid
  // JSON.
  const std::string spawn = R"({"session_id":"term-1","command":"/bin/sh","args":[],"cwd":)" +
                            json_string(f.app.repo_path()) + R"(,"cols":80,"rows":24})";
  // The order matters: open authenticates the connection first, and each await step holds the
  // script until the shell has really produced the output, so that the scrollback read later
  // contains both texts. The command is typed as $((6*7)) because the terminal echoes what is
  // typed: "hello-42" can come only from the shell having run the line.
  const std::string steps = "[" + std::string(R"({"op":"open","conn":"a","token":")") + f.server->ws_token() +
                            R"("},)" + f.request("pty_spawn", spawn) + "," + f.request("pty_spawn", spawn) + "," +
                            f.request("pty_write", R"({"session_id":"term-1","data":)" +
                                                       bytes("echo hello-$((6*7))\n") + R"(,"submitted":true})") +
                            "," + R"({"op":"await_text","conn":"a","event":"pty:data:term-1","text":"hello-42"},)" +
                            f.request("pty_resize", R"({"session_id":"term-1","cols":100,"rows":30})") + "," +
                            f.request("pty_write", R"({"session_id":"term-1","data":)" + bytes("stty size\n") + "}") +
                            "," + R"({"op":"await_text","conn":"a","event":"pty:data:term-1","text":"30 100"},)" +
                            f.request("pty_get_scrollback", R"({"session_id":"term-1"})") + "," +
                            f.request("pty_kill", R"({"session_id":"term-1"})") + "," +
                            R"({"op":"await_event","conn":"a","event":"pty:exit:term-1"},)" +
                            f.request("pty_get_state", R"({"session_id":"term-1"})") + "," +
                            f.request("pty_kill", R"({"session_id":"term-1"})") + "," +
                            f.request("pty_resize", R"({"session_id":"term-1","cols":1,"rows":1})") + "," +
                            f.request("get_recording_info", R"({"session_id":"term-1"})") + "]";
  auto results = f.run_client(steps).as_array();
  // One result for each of the 15 steps. This must be an ASSERT because the lines below index into
  // the list.
  ASSERT_EQ(results.size(), 15U) << text(json::Value(results));
  EXPECT_EQ(text(results[0]), R"({"type":"auth","status":"ok"})");
  EXPECT_EQ(text(results[1]), R"({"id":1,"result":"spawned"})");
  // The same spawn sent twice: while the terminal runs, the second is answered as an attachment
  // and starts no other shell.
  EXPECT_EQ(text(results[2]), R"({"id":2,"result":"already_attached"})");
  EXPECT_EQ(text(results[3]), R"({"id":3,"result":null})");
  EXPECT_NE(text(results[4]).find("hello-42"), std::string::npos) << text(results[4]);
  // Result index and request id drift apart because the open and await steps take an index but no
  // id: index 5 is the fourth request.
  EXPECT_EQ(text(results[5]), R"({"id":4,"result":null})");
  EXPECT_EQ(text(results[6]), R"({"id":5,"result":null})");
  // stty prints rows before columns, so cols 100 and rows 30 read "30 100". The terminal started
  // as 24 by 80, so this text proves that the resize reached the pty.
  EXPECT_NE(text(results[7]).find("30 100"), std::string::npos) << text(results[7]);
  // The scrollback answer, request 6, carries raw bytes as numbers and has to be decoded before it
  // can be searched.
  const auto scrollback = decode(*results[8].find("result"));
  // Both texts are expected, the one from before the resize and the one from after it: resizing
  // does not drop earlier output.
  EXPECT_NE(scrollback.find("hello-42"), std::string::npos) << scrollback;
  EXPECT_NE(scrollback.find("30 100"), std::string::npos) << scrollback;
  EXPECT_EQ(text(results[9]), R"({"id":7,"result":null})");
  // The interactive shell ends on the hang-up of its terminal.
  EXPECT_EQ(text(results[10]), R"({"event":"pty:exit:term-1","payload":{"exitCode":null,"signal":1}})");
  // Gone: no state, and a second kill and a late resize are no errors.
  EXPECT_EQ(text(results[11]), R"({"id":8,"result":null})");
  EXPECT_EQ(text(results[12]), R"({"id":9,"result":null})");
  EXPECT_EQ(text(results[13]), R"({"id":10,"result":null})");
  // The terminal was recorded.
  EXPECT_NE(text(results[14]).find(R"("exists":true)"), std::string::npos) << text(results[14]);
}

// An agent that exited keeps its terminal registered (its output stays
// readable); starting it again starts it, without a pty_kill first.
TEST(TerminalRows, ASpawnOfAnAgentThatExitedStartsItAgain) {
  WiredRemote f;
  // With -c the shell ends when its script does, so the first run exits without a pty_kill.
  // json_string escapes the script, which may hold quotes of its own.
  auto spawn = [&](const std::string& script) {
    return R"({"session_id":"term-2","command":"/bin/sh","args":["-c",)" + json_string(script) + R"(],"cwd":)" +
           json_string(f.app.repo_path()) + R"(,"cols":80,"rows":24})";
  };
  // The exit event is awaited between the spawns; a second spawn sent while the first shell still
  // ran would be answered "already_attached". The sleep keeps the second shell alive, so that the
  // closing pty_kill meets a running one.
  const std::string steps = "[" + std::string(R"({"op":"open","conn":"a","token":")") + f.server->ws_token() +
                            R"("},)" + f.request("pty_spawn", spawn("echo first-run")) + "," +
                            R"({"op":"await_event","conn":"a","event":"pty:exit:term-2"},)" +
                            f.request("pty_spawn", spawn("echo second-$((6*7)); sleep 30")) + "," +
                            R"({"op":"await_text","conn":"a","event":"pty:data:term-2","text":"second-42"},)" +
                            f.request("pty_kill", R"({"session_id":"term-2"})") + "]";
  auto results = f.run_client(steps).as_array();
  // Six steps: open, spawn, the exit, spawn, the text and the kill.
  ASSERT_EQ(results.size(), 6U) << text(json::Value(results));
  EXPECT_EQ(text(results[1]), R"({"id":1,"result":"spawned"})");
  EXPECT_EQ(text(results[3]), R"({"id":2,"result":"spawned"})") << "an exited agent is started again";
  // "second-42" belongs to the second script alone, so the output comes from a new process and not
  // from the kept scrollback of the first.
  EXPECT_NE(text(results[4]).find("second-42"), std::string::npos) << text(results[4]);
}

// Sends malformed or unusable parameters and checks the exact error text, then that the refused
// calls left neither a terminal nor a token.
TEST(TerminalRows, BadParametersStartNothing) {
  WiredRemote f;
  const auto& table = *application::application_command_table();
  auto& state = f.app.state();
  const std::string cwd = json_string(f.app.repo_path());
  // One refused call: the command, its parameters as JSON text and the whole error expected,
  // compared for equality and not as a part.
  struct Case {
    std::string command;
    std::string params;
    std::string error;
  };
  // The cases in turn: an absent args reads as null; 70000 is above 65535, the largest u16; a cwd
  // of two blanks counts as no folder; data has to be an array, so neither a string nor an object
  // will do; and 256 is one above the largest byte.
  const std::vector<Case> cases = {
      {"pty_spawn", R"({"session_id":"t","command":"/bin/sh","cwd":)" + cwd + R"(,"cols":80,"rows":24})",
       "param 'args': invalid type: null, expected a sequence"},
      {"pty_spawn", R"({"session_id":"t","command":"/bin/sh","args":[],"cwd":)" + cwd + R"(,"cols":70000,"rows":24})",
       "param 'cols': invalid value: integer `70000`, expected u16"},
      {"pty_spawn", R"({"session_id":"t","command":"/bin/sh","args":[],"cwd":"  ","cols":80,"rows":24})",
       "Invalid operation: Cannot start the agent: the session has no working directory. Reattach the session from the picker, or "
       "recreate it. (Refusing to spawn with an empty cwd would silently default to your home folder.)"},
      {"pty_write", R"({"session_id":"t","data":"aGk="})", "param 'data': invalid type: string \"aGk=\", expected a sequence"},
      {"pty_write", R"({"session_id":"t","data":{}})", "param 'data': invalid type: map, expected a sequence"},
      {"pty_write", R"({"session_id":"t","data":[256]})", "param 'data': invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) {
    auto answer = table.dispatch_web_remote(state, c.command, *json::parse(c.params));
    // The error can be read only when there is no value, so an accepted call has to end the test
    // here.
    ASSERT_FALSE(answer.has_value()) << c.command << " " << c.params;
    EXPECT_EQ(answer.error(), c.error) << c.params;
  }
  // Checked once after the loop, since all cases use the session "t" and any terminal one of them
  // had started would still be counted.
  EXPECT_EQ(state.terminals()->size(), 0U);
  EXPECT_EQ(mcp_auth::session_tokens().lookup("t"), std::nullopt);
}

// The agent's environment carries its session's MCP token, which the MCP
// server accepts while the agent runs and refuses once it has ended.
TEST(TerminalRows, AgentStartIssuesTheMcpTokenAndItsEndRevokesIt) {
  WiredRemote f;
  auto& state = f.app.state();
  const auto& table = *application::application_command_table();
  // Port 0 lets the system pick a free port, which port() tells afterwards, so runs side by side
  // do not collide.
  auto mcp = mcp::bind_mcp_server(state, {.port = 0, .tokens = nullptr});
  ASSERT_TRUE(mcp.has_value());
  const std::string id = "0c0ffee0-0000-4000-8000-000000000001";
  // The script prints the token between "token=" and a dot, so that the reader can tell a complete
  // token from one that has arrived in part. In the raw string \\n is JSON for \n, which printf
  // turns into the line end. exec cat then keeps the agent running, and with it the token valid.
  auto spawned = table.dispatch_web_remote(
      state, "pty_spawn",
      *json::parse(R"({"session_id":")" + id + R"(","command":"/bin/sh","args":["-c","printf 'token=%s.\\n' \"$QUAVERLIN_MCP_TOKEN\"; exec cat"],"cwd":)" +
                   json_string(f.app.repo_path()) + R"(,"cols":80,"rows":24})"));
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  std::string token;
  // Polls up to 200 times with 10 ms between, about two seconds. On a timeout the token stays
  // empty and the length check below fails.
  for (int i = 0; i < 200 && token.empty(); ++i) {
    const auto out = state.terminals()->get_live_scrollback(id);
    // The search for the dot starts at the marker, so a dot in earlier output is not taken for the
    // end. Both positions must be found, else the output is incomplete and the next round reads it
    // again.
    if (const auto at = out.find("token="), end = out.find(".", at == std::string::npos ? 0 : at);
        at != std::string::npos && end != std::string::npos) {
      // "token=" has 6 characters: for "token=ab." at is 0 and end is 8, which gives substr(6, 2),
      // "ab".
      token = out.substr(at + 6, end - at - 6);
    }
    if (token.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(token.size(), 64U) << token;

  // Asks the MCP server for its tools with the agent's token and returns the HTTP status as text.
  // curl drops the body and prints just the code; -d makes the request a POST. If curl cannot be
  // run, the error's text is returned instead and shows up in the failed comparison.
  auto status = [&] {
    platform::ProcessSpec spec;
    spec.program = "curl";
    spec.args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "-d",
                 R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "-H", "Authorization: Bearer " + token,
                 "http://127.0.0.1:" + std::to_string((*mcp)->port()) + "/mcp"};
    auto out = platform::run_process(spec);
    return out ? out->stdout_text : out.error().display();
  };
  EXPECT_EQ(status(), "200");
  // Nothing is waited for between the kill and the next request, so the token must already be
  // refused when pty_kill has answered.
  ASSERT_TRUE(table.dispatch_web_remote(state, "pty_kill", *json::parse(R"({"session_id":")" + id + "\"}")));
  // The same token and the same request as before, so the agent's end is all that changed.
  EXPECT_EQ(status(), "401");
  (*mcp)->stop();
}

}  // namespace
}  // namespace quaverlin::application

namespace quaverlin::application {
namespace {

// A sandboxed start runs under bubblewrap: the worktree is writable, the rest
// of the file system is not, and the network is the filtering proxy alone.
TEST(TerminalRows, SandboxedShellIsConfinedToItsWorktreeAndTheProxy) {
  // Asked at run time because namespaces depend on the machine. The skip returns from the test
  // before anything is started.
  if (!sandbox::probe_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  // Declared before the fixture and so destroyed after it: the launcher's path stays set until the
  // fixture has shut its terminals down.
  quaverlin::testing::ScopedEnv launcher;
  launcher.set("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
  WiredRemote f;
  auto& state = f.app.state();
  const auto& table = *application::application_command_table();
  // The host's file system outside the worktree is read-only inside (the
  // test folder under /tmp is the sandbox's own private /tmp there).
  const auto outside = std::filesystem::current_path() / "sandbox-escape.txt";
  // A write to this path is made inside too, but prints no marker: the check is that the host
  // shows no such file afterwards.
  const auto private_tmp = f.app.env().root() / "outside.txt";
  // Each probe prints its own marker. The subshell around the outside write keeps the shell's
  // complaint about the failed redirection out of the output. The proxy pattern asks for
  // credentials before the @ and for a port on the loopback address. "done-42" comes last, so once
  // it is seen all other markers are in.
  const std::string script = "echo in > inside.txt && echo inside-ok; (echo out > " + outside.string() +
                             ") 2>/dev/null || echo outside-refused; echo tmp > " + private_tmp.string() +
                             "; case \"$HTTPS_PROXY\" in http://*@127.0.0.1:*) "
                             "echo proxy-set;; esac; echo done-$((6*7)); exec cat";
  auto spawned = table.dispatch_web_remote(
      state, "pty_spawn",
      *json::parse(R"({"session_id":"sandboxed-1","command":"/bin/sh","args":["-c",)" + json_string(script) +
                   R"(],"cwd":)" + json_string(f.app.repo_path()) + R"(,"cols":80,"rows":24,"sandboxed":true})"));
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  std::string out;
  // Waits up to about five seconds, 500 rounds of 10 ms. A timeout is not reported here; the
  // checks below then fail and print what was captured.
  for (int i = 0; i < 500 && out.find("done-42") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = state.terminals()->get_live_scrollback("sandboxed-1");
  }
  EXPECT_NE(out.find("inside-ok"), std::string::npos) << out;
  EXPECT_NE(out.find("outside-refused"), std::string::npos) << out;
  EXPECT_NE(out.find("proxy-set"), std::string::npos) << out;
  // Seen from the host, the file is in the real worktree, so the sandbox writes to the folder
  // itself and not to a copy.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(f.app.repo_path()) / "inside.txt"));
  EXPECT_FALSE(std::filesystem::exists(outside));
  // Reached even if the check above failed, because EXPECT does not end the test. It clears a file
  // that got out, so that the next run does not fail on it; removing a file that is not there is
  // no error.
  std::filesystem::remove(outside);
  EXPECT_FALSE(std::filesystem::exists(private_tmp));
  ASSERT_TRUE(table.dispatch_web_remote(state, "pty_kill", *json::parse(R"({"session_id":"sandboxed-1"})")));
}

// The agent of a session made sandboxed starts in the sandbox though its
// start names none, as the front end's starts do.
TEST(TerminalRows, TheAgentOfASandboxedSessionStartsSandboxedUnasked) {
  if (!sandbox::probe_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  quaverlin::testing::ScopedEnv launcher;
  launcher.set("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
  WiredRemote f;
  auto& state = f.app.state();
  const auto& table = *application::application_command_table();
  // This record is the one place that says sandboxed: the spawn below carries no such field and is
  // tied to it by the session id alone. It has to be stored before the spawn.
  db::SessionRecord record;
  record.id = "sandboxed-session";
  record.project_id = "p";
  record.sandboxed = true;
  state.sessions()->put_session(record);
  // The proxy variable serves as the sign of the sandbox, by the same pattern as in the test
  // before; "done-42" again marks the end of the output.
  const std::string script = "case \"$HTTPS_PROXY\" in http://*@127.0.0.1:*) echo proxy-set;; esac; echo done-$((6*7)); exec cat";
  auto spawned = table.dispatch_web_remote(
      state, "pty_spawn",
      *json::parse(R"({"session_id":"sandboxed-session","command":"/bin/sh","args":["-c",)" + json_string(script) +
                   R"(],"cwd":)" + json_string(f.app.repo_path()) + R"(,"cols":80,"rows":24})"));
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  std::string out;
  // The same wait of at most about five seconds, ended early by the marker.
  for (int i = 0; i < 500 && out.find("done-42") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = state.terminals()->get_live_scrollback("sandboxed-session");
  }
  EXPECT_NE(out.find("proxy-set"), std::string::npos) << out;
  ASSERT_TRUE(table.dispatch_web_remote(state, "pty_kill", *json::parse(R"({"session_id":"sandboxed-session"})")));
}

// A launcher under /tmp (a clone built there) still runs inside the
// sandbox, whose /tmp is otherwise an empty one of its own.
TEST(TerminalRows, SandboxedStartRunsALauncherKeptUnderTmp) {
  if (!sandbox::probe_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  quaverlin::testing::TempDir kept;
  // With a temporary folder elsewhere the launcher would not be hidden by the sandbox's own /tmp,
  // and the test would pass without having tried the case.
  ASSERT_TRUE(kept.path().string().starts_with("/tmp/")) << kept.path();
  // copy_file carries over the attributes along with the contents, so the copy can be executed
  // like the original.
  std::filesystem::copy_file(QUAVERLIN_SANDBOX_PROGRAM, kept / "quaverlin_sandbox");
  quaverlin::testing::ScopedEnv launcher;
  launcher.set("QUAVERLIN_SANDBOX_BIN", (kept / "quaverlin_sandbox").string());
  WiredRemote f;
  auto& state = f.app.state();
  const auto& table = *application::application_command_table();
  auto spawned = table.dispatch_web_remote(
      state, "pty_spawn",
      *json::parse(R"({"session_id":"sandboxed-tmp","command":"/bin/sh","args":["-c","echo ran-$((6*7)); exec cat"],"cwd":)" +
                   json_string(f.app.repo_path()) + R"(,"cols":80,"rows":24,"sandboxed":true})"));
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  std::string out;
  // The marker can be printed only by a command running behind the copied launcher, so its arrival
  // is the whole proof; the wait is bounded to about five seconds.
  for (int i = 0; i < 500 && out.find("ran-42") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = state.terminals()->get_live_scrollback("sandboxed-tmp");
  }
  EXPECT_NE(out.find("ran-42"), std::string::npos) << out;
  ASSERT_TRUE(table.dispatch_web_remote(state, "pty_kill", *json::parse(R"({"session_id":"sandboxed-tmp"})")));
}

// A command that cannot start inside the sandbox fails the spawn with the
// reason, and leaves no terminal behind; one that starts answers as before.
TEST(TerminalRows, SandboxedStartThatCannotRunInsideIsAFailure) {
  if (!sandbox::probe_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  quaverlin::testing::ScopedEnv launcher;
  launcher.set("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
  WiredRemote f;
  auto& state = f.app.state();
  const auto& table = *application::application_command_table();
  auto spawned = table.dispatch_web_remote(
      state, "pty_spawn",
      *json::parse(R"({"session_id":"sandboxed-missing","command":"/nonexistent/agent-cli","args":[],"cwd":)" +
                   json_string(f.app.repo_path()) + R"(,"cols":80,"rows":24,"sandboxed":true})"));
  ASSERT_FALSE(spawned.has_value());
  // The reason has to name the program as the caller gave it, so that the user can tell which
  // command failed.
  EXPECT_NE(spawned.error().find("/nonexistent/agent-cli"), std::string::npos) << spawned.error();
  // Covers a start still under way as well as a running terminal: a failed spawn must not keep the
  // session id busy.
  EXPECT_FALSE(state.terminals()->running_or_starting("sandboxed-missing"));
}

}  // namespace
}  // namespace quaverlin::application

namespace quaverlin::application {
namespace {

// Inside the sandbox the user's home folder is an empty private one: the
// toolchain folders are bound back read-only, so their programs (and git,
// python3 of the system) run, while the rest of the home cannot be read and
// nothing outside the worktree can be written.
TEST(TerminalRows, SandboxedShellRunsToolchainsButKeepsTheHomeAway) {
  if (!sandbox::probe_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  WiredRemote f;
  // A stand-alone home under the fixture's folder, so that the test neither reads nor changes the
  // home of whoever runs it.
  const auto home = f.app.env().root() / "user-home";
  std::filesystem::create_directories(home / ".cargo" / "bin");
  {
    // The inner scope closes the stream before the tool is run: the text is flushed by then, and
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream tool(home / ".cargo" / "bin" / "hello-tool");
    tool << "#!/bin/sh\necho \"tool-ran-$1\"\n";
  }
  // A file made by ofstream has no execute bit, and without one the shell could not run the tool.
  std::filesystem::permissions(home / ".cargo" / "bin" / "hello-tool", std::filesystem::perms::owner_all);
  std::ofstream(home / ".gitconfig") << "[user]\n\tname = Toolchain Tester\n";
  std::ofstream(home / "secret.txt") << "private\n";
  quaverlin::testing::ScopedEnv env;
  env.set("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
  // HOME can be set only after the fixture exists, as its path lies under the fixture's root; it
  // has to be in place before the spawn.
  env.set("HOME", home.string());
  auto& state = f.app.state();
  const auto& table = *application::application_command_table();
  // hello-tool is called by its bare name, so its folder must be on the PATH inside as well as
  // readable. Each forbidden action prints its marker from the || branch, when it fails. The test
  // makes no .codex folder, so the write there can work only if the start of a codex agent
  // provides one.
  const std::string script =
      "hello-tool 42; git config user.name; git status --porcelain >/dev/null && echo git-status-ok; "
      "python3 -c 'print(\"py-%d\" % (6*7))'; "
      "(cat \"$HOME/secret.txt\" >/dev/null 2>&1 && echo secret-visible) || echo secret-hidden; "
      "(echo x > \"$HOME/.cargo/bin/planted\") 2>/dev/null || echo toolchain-readonly; "
      "(echo x > \"$HOME/.gitconfig\") 2>/dev/null || echo gitconfig-readonly; "
      "echo x > \"$HOME/scratch.txt\" && echo home-scratch; "
      "echo kept > \"$HOME/.codex/state.txt\" && echo agent-state-ok; "
      "echo in > inside.txt && echo inside-ok; echo done-$((6*7)); exec cat";
  auto spawned = table.dispatch_web_remote(
      state, "pty_spawn",
      *json::parse(R"({"session_id":"sandboxed-2","command":"/bin/sh","args":["-c",)" + json_string(script) +
                   R"(],"cwd":)" + json_string(f.app.repo_path()) +
                   R"(,"cols":200,"rows":24,"agent_type":"codex","sandboxed":true})"));
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  std::string out;
  // Waits for the last marker, as the earlier tests do, for at most about five seconds.
  for (int i = 0; i < 500 && out.find("done-42") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = state.terminals()->get_live_scrollback("sandboxed-2");
  }
  // Checked one by one, so that a failure names the marker that did not appear next to the full
  // output.
  for (const char* expected : {"tool-ran-42", "Toolchain Tester", "git-status-ok", "py-42", "secret-hidden",
                               "toolchain-readonly", "gitconfig-readonly", "home-scratch", "agent-state-ok", "inside-ok"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << " in " << out;
  }
  EXPECT_EQ(out.find("secret-visible"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(f.app.repo_path()) / "inside.txt"));
  // Nothing written inside reached the real home.
  EXPECT_FALSE(std::filesystem::exists(home / ".cargo" / "bin" / "planted"));
  EXPECT_FALSE(std::filesystem::exists(home / "scratch.txt"));
  // The agent's own state folder is its real one.
  EXPECT_TRUE(std::filesystem::exists(home / ".codex" / "state.txt"));
  ASSERT_TRUE(table.dispatch_web_remote(state, "pty_kill", *json::parse(R"({"session_id":"sandboxed-2"})")));
}

}  // namespace
}  // namespace quaverlin::application

namespace quaverlin::application {
namespace {

// Codex and OpenCode are not installed here: starting one fails with the
// terminal manager's error naming the program, and leaves no terminal and
// no MCP token behind.
TEST(TerminalRows, AnAgentCliThatIsNotInstalledFailsToStartAndLeavesNothing) {
  WiredRemote f;
  quaverlin::testing::ScopedEnv env;
  const auto home = f.app.env().root() / "user-home";
  std::filesystem::create_directories(home);
  // An empty home and a PATH of system folders keep a CLI installed for the user running the tests
  // from being found, which would turn the expected failure into a start.
  env.set("HOME", home.string());
  env.set("PATH", "/usr/bin:/bin");
  auto& state = f.app.state();
  const auto& table = *application::application_command_table();
  // One CLI to try; args is JSON text, pasted into the parameters as it is.
  struct Case {
    std::string agent_type;
    std::string command;
    std::string args;
  };
  const std::string id = "0c0ffee0-0000-4000-8000-000000000002";
  for (const auto& c : {Case{"codex", "codex", R"(["resume","0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"])"},
                        Case{"opencode", "opencode", R"(["-s","ses_0123456789abcdefghijklmnop"])"}}) {
    auto spawned = table.dispatch_web_remote(
        state, "pty_spawn",
        *json::parse(R"({"session_id":")" + id + R"(","command":)" + json_string(c.command) + R"(,"args":)" + c.args +
                     R"(,"cwd":)" + json_string(f.app.repo_path()) + R"(,"cols":80,"rows":24,"agent_type":)" +
                     json_string(c.agent_type) + "}"));
    ASSERT_FALSE(spawned.has_value()) << c.agent_type;
    EXPECT_EQ(spawned.error(), "Failed to spawn command: '" + c.command + "' not found on PATH")
        << "a program that cannot start is no internal error";
    // Checked inside the loop because both cases use the same session id: whatever the first left
    // behind would blur the second.
    EXPECT_EQ(state.terminals()->size(), 0U);
    EXPECT_EQ(mcp_auth::session_tokens().lookup(id), std::nullopt);
  }
}

// A start in a folder that pins Python with pyenv gets that Python on its
// PATH and its version, under the caller's own variables.
TEST(TerminalRows, AStartGetsTheToolsItsFolderPins) {
  quaverlin::testing::TempDir machine;
  std::filesystem::create_directories(machine / "bin");
  // This pyenv prints nothing and just succeeds, so the version expected below cannot come from
  // its output: it stands in .python-version and in the name of the versions folder.
  std::ofstream(machine / "bin" / "pyenv") << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(machine / "bin" / "pyenv", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(machine / "pyenv" / "versions" / "3.12.1" / "bin");
  std::filesystem::create_directories(machine / "work");
  std::ofstream(machine / "work" / ".python-version") << "3.12.1\n";
  // Set before the fixture is built, so that the application comes up with this PATH; the folder
  // holding pyenv goes first.
  quaverlin::testing::ScopedEnv env("PATH", (machine / "bin").string() + ":/usr/bin:/bin");
  env.set("PYENV_ROOT", (machine / "pyenv").string());
  WiredRemote f;
  auto& state = f.app.state();
  // Terminals start only in registered projects that the project list shows.
  db::CreateProject work{"work", (machine / "work").string()};
  work.clone_url = "https://example.com/acme/work.git";
  // The folder is not the fixture's own repository, so it needs a project row before a terminal
  // may start in it.
  ASSERT_TRUE(db::insert_project_row(*state.db().get(), work));
  const auto& table = *application::application_command_table();
  const std::string id = "0c0ffee0-0000-4000-8000-000000000002";
  auto spawned = table.dispatch_web_remote(
      state, "pty_spawn",
      *json::parse(R"({"session_id":")" + id +
                   R"(","command":"/bin/sh","args":["-c","printf 'py=%s path=%s mine=%s.\\n' \"$PYENV_VERSION\" \"$PATH\" \"$MINE\"; exec cat"],"cwd":)" +
                   json_string((machine / "work").string()) + R"(,"env":{"MINE":"kept"},"cols":200,"rows":24})"));
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  std::string out;
  // Up to 300 rounds of 10 ms, about three seconds. "mine=" is the last of the three fields the
  // script prints.
  for (int i = 0; i < 300 && out.find("mine=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = state.terminals()->get_live_scrollback(id);
  }
  // The pinned version's bin folder goes in front and the PATH set above follows it, so the pinned
  // Python wins over others while pyenv and the system programs stay reachable.
  EXPECT_NE(out.find("py=3.12.1 path=" + (machine / "pyenv/versions/3.12.1/bin").string() + ":" +
                     (machine / "bin").string()),
            std::string::npos)
      << out;
  // The variable from the request's env arrives next to the ones the pinned tools add.
  EXPECT_NE(out.find("mine=kept."), std::string::npos) << out;
  ASSERT_TRUE(table.dispatch_web_remote(state, "pty_kill", *json::parse(R"({"session_id":")" + id + "\"}")));
}

}  // namespace
}  // namespace quaverlin::application
