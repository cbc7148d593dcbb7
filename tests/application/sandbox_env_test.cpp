// A sandboxed agent started over the web remote sees none of the
// application's own variables (a secret-looking FOO_TOKEN stays outside),
// only the set the sandbox builds: its search path, home, git's prompt
// switch, the agent start's session variables and the proxy settings.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application/command_table.hpp"
#include "application/application_wiring.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "mcp_auth/server_address.hpp"
#include "sandbox/launch.hpp"
#include "support/recording_http_server.hpp"
#include "support/scoped_env.hpp"
#include "terminal/pty_manager.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::application {
namespace {

using web_remote::json_string;

// Gives each test an application whose command table can start terminals: the project is shown,
// the data folder published, then the slots installed from that same folder. Both tests declare
// their ScopedEnv before this fixture, so the variables are in place while it is built and still
// set while its destructor ends the terminals.
struct SandboxedRemote : web_remote::ServerFixture {
  SandboxedRemote() {
    app.show_project();
    app.state().publish_data_dir(app.env().data_dir());
    install_application_slots(app.state(), app.env().data_dir());
  }
  ~SandboxedRemote() {
    // Also reached when a failed ASSERT leaves a test before its pty_kill; the script ends in a
    // cat that would otherwise go on waiting for input.
    if (auto terminals = app.state().terminals()) terminals->shutdown_all();
  }
};

TEST(SandboxedAgentEnvironment, TheApplicationsVariablesStayOutside) {
  if (!sandbox::probe_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  quaverlin::testing::ScopedEnv env;
  env.set("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
  env.set("FOO_TOKEN", "app-secret-value");
  SandboxedRemote f;
  auto& state = f.app.state();
  const auto& table = *application::application_command_table();
  // The brackets make an empty value visible, so an unset FOO_TOKEN prints foo=[]. The end mark is
  // computed by the shell: done-42 can only come from running the script, not from its text being
  // echoed or quoted in an error. The final exec cat keeps the terminal open while its output is
  // read.
  const std::string script =
      "echo \"foo=[$FOO_TOKEN]\"; echo \"prompt=[$GIT_TERMINAL_PROMPT]\"; echo \"sid=[$QUAVERLIN_SESSION_ID]\"; "
      "[ -n \"$HOME\" ] && echo home-set; case \"$PATH\" in *:/usr/bin:/bin) echo path-system;; esac; "
      "case \"$HTTPS_PROXY\" in http://*:x@127.0.0.1:*) echo proxy-set;; esac; "
      "echo done-$((6*7)); exec cat";
  // The script holds quotes and dollar signs, so json_string has to escape it before it is joined
  // into the raw JSON text.
  auto spawned = table.dispatch_web_remote(
      state, "pty_spawn",
      *json::parse(R"({"session_id":"sandboxed-env","command":"/bin/sh","args":["-c",)" + json_string(script) +
                   R"(],"cwd":)" + json_string(f.app.repo_path()) + R"(,"cols":200,"rows":24,"sandboxed":true})"));
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  std::string out;
  // Waits up to 500 times 10 ms, about five seconds, and stops early at the mark. The mark is
  // echoed last, so once it shows, the lines before it have been printed too.
  for (int i = 0; i < 500 && out.find("done-42") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = state.terminals()->get_live_scrollback("sandboxed-env");
  }
  ASSERT_NE(out.find("done-42"), std::string::npos) << out;
  EXPECT_NE(out.find("foo=[]"), std::string::npos) << out;
  EXPECT_EQ(out.find("app-secret-value"), std::string::npos) << out;
  // The list below only asks for the prefix sid=[, which an empty value would also print; this
  // check is what requires a session id between the brackets.
  EXPECT_EQ(out.find("sid=[]"), std::string::npos) << out;
  for (const char* expected : {"prompt=[0]", "sid=[", "home-set", "path-system", "proxy-set"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << " in " << out;
  }
  ASSERT_TRUE(table.dispatch_web_remote(state, "pty_kill", *json::parse(R"({"session_id":"sandboxed-env"})")));
}

// The proxy opens to the agent the port the MCP server listens on, wherever
// that is, and no other loopback port.
TEST(SandboxedAgentEnvironment, ReachesTheMcpServerOnThePortItListensOn) {
  if (!sandbox::probe_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  quaverlin::testing::ScopedEnv env;
  env.set("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
  // A decoy: the port published below is taken from the running server, so the 200 expected later
  // has to come from that port and not from this variable.
  env.set("QUAVERLIN_MCP_PORT", "45007");
  quaverlin::testing::RecordingHttpServer mcp([](const auto&) { return quaverlin::testing::CannedReply{200, "{}"}; });
  quaverlin::testing::RecordingHttpServer other([](const auto&) { return quaverlin::testing::CannedReply{200, "{}"}; });
  const auto port_of = [](const std::string& origin) {
    return static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  };
  mcp_auth::publish_mcp_server_port(port_of(mcp.origin()));
  SandboxedRemote f;
  auto& state = f.app.state();
  const auto& table = *application::application_command_table();
  // Each curl drops the body and prints just the status code. With five seconds at most for each,
  // both fit in the ten seconds the loop below waits.
  const std::string script = "curl -sS --max-time 5 -o /dev/null -w 'mcp=%{http_code}\\n' " + mcp.url("/mcp") +
                             "; curl -sS --max-time 5 -o /dev/null -w 'other=%{http_code}\\n' " + other.url("/") +
                             "; echo done-$((6*7)); exec cat";
  auto spawned = table.dispatch_web_remote(
      state, "pty_spawn",
      *json::parse(R"({"session_id":"sandboxed-mcp","command":"/bin/sh","args":["-c",)" + json_string(script) +
                   R"(],"cwd":)" + json_string(f.app.repo_path()) + R"(,"cols":200,"rows":24,"sandboxed":true})"));
  // Reset before the first ASSERT, so a failed start does not leave this port published for later
  // tests. The script may still be running here, so its 200 relies on the session keeping the port
  // it was started with.
  mcp_auth::publish_mcp_server_port(0);
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  std::string out;
  for (int i = 0; i < 1000 && out.find("done-42") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = state.terminals()->get_live_scrollback("sandboxed-mcp");
  }
  ASSERT_NE(out.find("done-42"), std::string::npos) << out;
  EXPECT_NE(out.find("mcp=200"), std::string::npos) << out;
  // The second server would answer 200 itself, so a 403 together with its empty request list shows
  // that the refusal came from the proxy and nothing was passed on.
  EXPECT_NE(out.find("other=403"), std::string::npos) << out;
  EXPECT_EQ(mcp.requests().size(), 1U);
  EXPECT_TRUE(other.requests().empty());
  ASSERT_TRUE(table.dispatch_web_remote(state, "pty_kill", *json::parse(R"({"session_id":"sandboxed-mcp"})")));
}

}  // namespace
}  // namespace quaverlin::application
