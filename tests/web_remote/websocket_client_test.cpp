// The web remote end to end through the Node `ws` client: the token
// handshake, commands on a real repository with their replies and error
// texts, forwarded events, foreign origins, and a second client displacing
// the first.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/command_row.hpp"
#include "commands/core_commands.hpp"
#include "json/write.hpp"
#include "terminal/pty_manager.hpp"
#include "web_remote/remote_commands.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::web_remote {
namespace {

// The application's rows and one reading a required session id, as the
// session commands will.
std::shared_ptr<const commands::CommandTable> table_with_session_row() {
  auto table = std::make_shared<commands::CommandTable>();
  commands::register_core_commands(*table);
  register_web_remote_commands(*table);
  table->add(commands::command("probe_session", [](app::AppState&, std::string id) { return id; },
                               commands::arg<std::string>("session_id")));
  return table;
}

std::string text(const json::Value& value) { return json::to_string(value); }

TEST(WebRemoteWebsocket, ClientAuthenticatesRunsCommandsReceivesEventsAndIsDisplaced) {
  ServerFixture fixture(table_with_session_row());
  fixture.app.show_project();
  const std::string token = json_string(fixture.server->ws_token());
  const std::string path = json_string(fixture.app.repo_path());
  const std::string steps = "["
      R"({"op":"open","conn":"bad","token":"wrong"},)"
      R"({"op":"await_close","conn":"bad"},)"
      R"({"op":"open","conn":"a","token":)" + token + "},"
      R"({"op":"send_binary","conn":"a","text":"ignored"},)"
      R"({"op":"request","conn":"a","command":"nope"},)"
      R"({"op":"request","conn":"a","command":"probe_session","params":{"session_id":null}},)"
      R"({"op":"request","conn":"a","command":"start_web_remote"},)"
      R"({"op":"request","conn":"a","command":"git_detect_branches","params":{"path":)" + path + "}},"
      R"({"op":"request","conn":"a","command":"git_get_conflicts","params":{"path":)" + path + "}},"
      R"({"op":"request","conn":"a","command":"git_remote_url","params":{"path":"/etc"}},)"
      R"({"op":"request","conn":"a","command":"set_app_setting","params":{"key":"k","value":"v"}},)"
      R"({"op":"await_event","conn":"a","event":"settings:app_setting_changed"},)"
      R"({"op":"send","conn":"a","text":"{\"command\":\"x\"}"},)"
      R"({"op":"await_reply","conn":"a","id":0},)"
      R"({"op":"open","conn":"b","token":)" + token + "},"
      R"({"op":"await_event","conn":"a","event":"web_remote:disconnected"},)"
      R"({"op":"request","conn":"b","command":"get_app_setting","params":{"key":"k"}},)"
      R"({"op":"await_close","conn":"a"})"
      "]";
  auto results = fixture.run_client(steps).as_array();
  ASSERT_EQ(results.size(), 18U);
  EXPECT_EQ(text(results[0]), R"({"type":"auth","status":"failed"})");
  EXPECT_EQ(text(results[1]), R"({"code":1008})");
  EXPECT_EQ(text(results[2]), R"({"type":"auth","status":"ok"})");
  EXPECT_EQ(text(results[4]), R"({"id":1,"error":"Unknown command: nope"})");
  EXPECT_EQ(text(results[5]), R"({"id":2,"error":"param 'session_id': invalid type: null, expected a string"})");
  EXPECT_EQ(text(results[6]), R"({"id":3,"error":"Not available in web remote mode"})");
  EXPECT_EQ(text(results[7]), R"({"id":4,"result":["main",null]})");
  EXPECT_EQ(text(results[8]), R"({"id":5,"result":[]})");
  EXPECT_EQ(text(results[9]), R"({"id":6,"error":"Git error: Access denied: path is outside repository"})");
  EXPECT_EQ(text(results[10]), R"({"id":7,"result":null})");
  EXPECT_EQ(text(results[11]), R"({"event":"settings:app_setting_changed","payload":{"key":"k","value":"v"}})");
  EXPECT_EQ(text(results[13]),
            R"({"id":0,"error":"Invalid request: missing field `id` at line 1 column 15"})");
  EXPECT_EQ(text(results[14]), R"({"type":"auth","status":"ok"})");
  EXPECT_EQ(text(results[15]),
            R"({"event":"web_remote:disconnected","payload":{"reason":"Another client connected"}})");
  EXPECT_EQ(text(results[16]), R"({"id":8,"result":"v"})");
  EXPECT_EQ(text(results[17]), R"({"code":1000})") << "the displaced client's socket is closed";
}

// A terminal starts only inside a registered project or a session worktree,
// its folder and its worktree resolved first (a link out of the project is
// outside too).
// A page that connects again on its own (its socket lost) takes the
// workspace back only from its own earlier socket: the client the user
// signed in with meanwhile keeps it, and the page is told it was displaced.
TEST(WebRemoteWebsocket, APageConnectingAgainOnItsOwnDisplacesOnlyItsOwnEarlierSocket) {
  ServerFixture fixture(table_with_session_row());
  const std::string token = json_string(fixture.server->ws_token());
  const std::string steps = "["
      R"({"op":"open","conn":"phone","token":)" + token + R"(,"page":"phone-page"},)"
      R"({"op":"close","conn":"phone"},)"
      R"({"op":"await_close","conn":"phone"},)"
      R"({"op":"open","conn":"laptop","token":)" + token + R"(,"page":"laptop-page"},)"
      R"({"op":"open","conn":"phone2","token":)" + token + R"(,"page":"phone-page","resume":true},)"
      R"({"op":"await_close","conn":"phone2"},)"
      R"({"op":"request","conn":"laptop","command":"get_app_setting","params":{"key":"k"}},)"
      R"({"op":"open","conn":"laptop2","token":)" + token + R"(,"page":"laptop-page","resume":true},)"
      R"({"op":"await_event","conn":"laptop","event":"web_remote:disconnected"},)"
      R"({"op":"open","conn":"phone3","token":)" + token + R"(,"page":"phone-page"})"
      "]";
  auto results = fixture.run_client(steps).as_array();
  ASSERT_EQ(results.size(), 10U);
  EXPECT_EQ(text(results[0]), R"({"type":"auth","status":"ok"})");
  EXPECT_EQ(text(results[3]), R"({"type":"auth","status":"ok"})");
  EXPECT_EQ(text(results[4]), R"({"type":"auth","status":"displaced"})");
  EXPECT_EQ(text(results[5]), R"({"code":1000})");
  EXPECT_EQ(text(results[6]), R"({"id":1,"result":null})") << "the laptop still works in the workspace";
  EXPECT_EQ(text(results[7]), R"({"type":"auth","status":"ok"})") << "the laptop's own page takes its socket back";
  EXPECT_EQ(text(results[8]),
            R"({"event":"web_remote:disconnected","payload":{"reason":"Another client connected"}})");
  EXPECT_EQ(text(results[9]), R"({"type":"auth","status":"ok"})") << "a page loaded (not resuming) takes over";
}

TEST(WebRemoteWebsocket, TerminalsStartOnlyInProjectsAndWorktrees) {
  ServerFixture fixture;
  fixture.app.show_project();
  fixture.app.state().publish_terminals(std::make_shared<terminal::PtyManager>());
  std::filesystem::create_directory_symlink("/etc", fixture.app.repo().path() / "outside");
  const std::string token = json_string(fixture.server->ws_token());
  auto spawn = [&](const std::string& id, const std::string& cwd, const std::string& worktree) {
    return R"({"op":"request","conn":"a","command":"pty_spawn","params":{"session_id":")" + id +
           R"(","command":"/bin/sh","args":["-c","exec cat"],"cwd":)" + json_string(cwd) +
           R"(,"cols":80,"rows":24,"worktree_path":)" + (worktree.empty() ? "null" : json_string(worktree)) + "}}";
  };
  const std::string repo = fixture.app.repo_path();
  const std::string steps = "["
      R"({"op":"open","conn":"a","token":)" + token + "}," +
      spawn("t1", "/", "") + "," +
      spawn("t2", repo + "/outside", "") + "," +
      spawn("t3", repo + "/../..", "") + "," +
      spawn("t4", repo, "/etc") + "," +
      spawn("t5", repo, repo) + "," +
      R"({"op":"request","conn":"a","command":"pty_kill","params":{"session_id":"t5"}})"
      "]";
  auto results = fixture.run_client(steps).as_array();
  ASSERT_EQ(results.size(), 7U);
  const std::string denied = R"("error":"Git error: Access denied: path is outside repository")";
  for (std::size_t i = 1; i <= 4; ++i) EXPECT_NE(text(results[i]).find(denied), std::string::npos) << text(results[i]);
  EXPECT_EQ(text(results[5]), R"({"id":5,"result":"spawned"})");
}

// Keystrokes come with their bytes in the request's binary frame, as the
// front end sends them: a keystroke (answered on the connection's thread) and
// a paste (on a worker) both reach the terminal, in order, beside a write
// whose bytes come as a JSON array.
TEST(WebRemoteWebsocket, KeystrokesSentInBinaryFramesReachTheTerminal) {
  ServerFixture fixture;
  fixture.app.show_project();
  auto terminals = std::make_shared<terminal::PtyManager>();
  fixture.app.state().publish_terminals(terminals);
  const std::string repo = fixture.app.repo_path();
  const auto keystroke = fixture.app.env().root() / "keystroke";
  const auto paste = fixture.app.env().root() / "paste";
  std::ofstream(keystroke) << "typed ";
  std::ofstream(paste) << std::string(3000, 'p') << " pasted\n";
  auto write_file = [](const std::filesystem::path& file) {
    return R"({"op":"request_file","conn":"a","command":"pty_write","params":{"session_id":"t1"},"file":)" +
           json_string(file.string()) + "}";
  };
  const std::string steps = "["
      R"({"op":"open","conn":"a","token":)" + json_string(fixture.server->ws_token()) + "}," +
      R"({"op":"request","conn":"a","command":"pty_spawn","params":{"session_id":"t1","command":"/bin/sh",)"
      R"("args":["-c","exec cat"],"cwd":)" + json_string(repo) + R"(,"cols":80,"rows":24}},)" +
      R"({"op":"request","conn":"a","command":"pty_write","params":{"session_id":"t1","data":[106,115,111,110,10]}},)" +
      write_file(keystroke) + "," + write_file(paste) + "]";
  auto results = fixture.run_client(steps).as_array();
  ASSERT_EQ(results.size(), 5U);
  EXPECT_EQ(text(results[1]), R"({"id":1,"result":"spawned"})");
  for (std::size_t i = 2; i <= 4; ++i) EXPECT_EQ(text(results[i]), R"({"id":)" + std::to_string(i) + R"(,"result":null})");
  // cat gives the lines back whole and in order; the terminal's echo of
  // what is typed may come between them.
  const std::string expected = "typed " + std::string(3000, 'p') + " pasted\r\n";
  std::string live;
  for (int i = 0; i < 1000 && live.find(expected) == std::string::npos; ++i) {
    live = terminals->get_live_scrollback("t1");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(live.find(expected), std::string::npos) << live.size();
  EXPECT_LT(live.find("json\r\n"), live.rfind(expected));
  (void)terminals->kill("t1");
}

TEST(WebRemoteWebsocket, UpgradesFromAForeignOriginAreRefused) {
  ServerFixture fixture;
  const std::string own = "http://127.0.0.1:" + std::to_string(fixture.server->port());
  const std::string steps = "["
      R"({"op":"open_raw","conn":"evil","headers":{"Origin":"http://evil.example"}},)"
      R"({"op":"open_raw","conn":"own","headers":{"Origin":)" + json_string(own) + "}}"
      "]";
  auto results = fixture.run_client(steps).as_array();
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(text(results[0]), R"({"status":403})");
  EXPECT_EQ(text(results[1]), R"({"open":true})");
}

// Behind a reverse proxy that sends its own `Host` (nginx's and Apache's
// defaults), the page's origin is the proxy's public name: a name the user
// declared is served, any other origin still refused, and a loopback origin
// (a page on another port of this machine) even when declared.
TEST(WebRemoteWebsocket, BehindAProxyRewritingHostThePagesOfADeclaredNameConnect) {
  ServerFixture fixture(nullptr, [](WebRemoteOptions& options) {
    options.allowed_hosts = {"dev.example.com", "localhost"};
  });
  const std::string port = std::to_string(fixture.server->port());
  const std::string ok = R"({"type":"auth","status":"ok"})";
  const std::string refused = R"({"status":403})";
  struct Case {
    std::string host;
    std::string origin;
    std::string expected;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, "https://dev.example.com", ok},
      {"127.0.0.1:" + port, "https://DEV.example.com:8443", ok},
      {"localhost:" + port, "http://dev.example.com", ok},
      {"127.0.0.1:" + port, "http://evil.example", refused},
      {"127.0.0.1:" + port, "https://dev.example.com.evil.example", refused},
      {"127.0.0.1:" + port, "null", refused},
      {"localhost:" + port, "http://localhost:3000", refused},
      {"127.0.0.1:" + port, "http://localhost:" + port, refused},
      {"127.0.0.1:" + port, "http://127.0.0.1:3000", refused},
  };
  std::string steps = "[";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (i > 0) steps += ",";
    steps += R"({"op":"open","conn":"c)" + std::to_string(i) + R"(","token":)" +
             json_string(fixture.server->ws_token()) + R"(,"headers":{"Host":)" + json_string(cases[i].host) +
             R"(,"Origin":)" + json_string(cases[i].origin) + "}}";
  }
  auto results = fixture.run_client(steps + "]").as_array();
  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(text(results[i]), cases[i].expected) << "Host " << cases[i].host << ", Origin " << cases[i].origin;
  }
}

}  // namespace
}  // namespace quaverlin::web_remote
