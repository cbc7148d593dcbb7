// From inside a sandboxed session started as the application starts agents:
// a host daemon's Unix socket under the user's runtime folder cannot be
// connected, and a destination the proxy refuses is announced on the agent's
// terminal in one line naming the setting that would allow it, which the
// session's log keeps too.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application/command_table.hpp"
#include "application/application_wiring.hpp"
#include "application/environment_wiring.hpp"
#include "environments/process_manager.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "sandbox/launch.hpp"
#include "support/scoped_env.hpp"
#include "support/unix_line_server.hpp"
#include "terminal/pty_manager.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::application {
namespace {

using web_remote::json_string;

struct SandboxedSession : web_remote::ServerFixture {
  SandboxedSession() {
    app.show_project();
    app.state().publish_data_dir(app.env().data_dir());
    install_application_slots(app.state(), app.env().data_dir());
    if (!app.state().processes()) install_process_manager(app.state());
  }
  ~SandboxedSession() {
    if (auto terminals = app.state().terminals()) terminals->shutdown_all();
  }
};

std::filesystem::path runtime_folder() {
  const std::filesystem::path user = "/run/user/" + std::to_string(::getuid());
  std::error_code ec;
  return std::filesystem::is_directory(user, ec) ? user : std::filesystem::path("/run");
}

TEST(SandboxedSession, HostSocketsStayShutAndRefusalsReachTheTerminalAndTheLog) {
  if (!sandbox::probe_sandbox_capability().available) GTEST_SKIP() << "the sandbox is not available here";
  quaverlin::testing::UnixLineServer daemon(runtime_folder());
  if (daemon.path().empty()) GTEST_SKIP() << "the runtime folder is not writable here";
  quaverlin::testing::ScopedEnv env;
  env.set("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
  SandboxedSession f;
  auto& state = f.app.state();
  const auto& table = *application::application_command_table();
  const std::string script =
      "curl -sS --max-time 5 --unix-socket " + daemon.path().string() + " http://daemon/ 2>/dev/null; echo unix=$?; "
      "curl -sS --max-time 5 -o /dev/null -w 'code=%{http_code}\\n' http://blocked.example/; "
      "echo done-$((6*7)); exec cat";
  auto spawned = table.dispatch_web_remote(
      state, "pty_spawn",
      *json::parse(R"({"session_id":"sandboxed-refusal","command":"/bin/sh","args":["-c",)" + json_string(script) +
                   R"(],"cwd":)" + json_string(f.app.repo_path()) + R"(,"cols":300,"rows":24,"sandboxed":true})"));
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  const std::string notice =
      "[sandbox] Blocked GET to blocked.example:80: the host is not on the sandbox's allow-list. To allow it, add "
      "\"blocked.example\" to the setting sandbox.allowed_domains.";
  std::string out;
  for (int i = 0; i < 1000 && (out.find("done-42") == std::string::npos || out.find(notice) == std::string::npos);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = state.terminals()->get_live_scrollback("sandboxed-refusal");
  }
  EXPECT_NE(out.find("done-42"), std::string::npos) << out;
  EXPECT_EQ(out.find("unix-hello"), std::string::npos) << out;
  EXPECT_EQ(out.find("unix=0"), std::string::npos) << out;
  EXPECT_NE(out.find("code=403"), std::string::npos) << out;
  EXPECT_NE(out.find(notice), std::string::npos) << out;

  auto processes = state.processes();
  ASSERT_TRUE(processes);
  bool kept = false;
  for (const auto& line : processes->get_logs("sandboxed-refusal")) {
    kept = kept || (line.command_name == "sandbox" && line.line == notice);
  }
  EXPECT_TRUE(kept);
  ASSERT_TRUE(table.dispatch_web_remote(state, "pty_kill", *json::parse(R"({"session_id":"sandboxed-refusal"})")));
}

}  // namespace
}  // namespace quaverlin::application
