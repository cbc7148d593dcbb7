// From inside a sandboxed session started as the application starts agents:
// a host daemon's Unix socket under the user's runtime folder cannot be
// connected, and a destination the proxy refuses is announced on the agent's
// terminal in one line naming the setting that would allow it, which the
// session's log keeps too.

#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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
#include "support/repo_builder.hpp"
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

// Makes this process, and what it starts, see a kernel built without
// seccomp: asking for the mode or installing a filter fails as it does there.
bool hide_seccomp() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return false;
  int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(seccomp), 0);
  for (const auto option : {PR_GET_SECCOMP, PR_SET_SECCOMP}) {
    if (rc == 0) {
      rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1,
                            SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(option)));
    }
  }
  if (rc == 0) rc = seccomp_load(ctx);
  seccomp_release(ctx);
  return rc == 0;
}

// Where seccomp is missing the sandbox cannot keep the host's Unix sockets
// shut: its status says so, and a sandboxed start is refused with that
// reason before anything runs. Run in a child process of its own, which
// alone carries the filter.
TEST(SandboxedSession, WithoutSeccompTheStatusSaysSoAndASandboxedStartIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check = [] {
    if (!hide_seccomp()) {
      std::fprintf(stderr, "could not load the test's filter\n");
      std::_Exit(2);
    }
    quaverlin::testing::ScopedEnv env;
    env.set("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
    int failures = 0;
    auto expect = [&](bool ok, const std::string& what) {
      if (!ok) {
        std::fprintf(stderr, "%s\n", what.c_str());
        ++failures;
      }
    };
    {
      SandboxedSession f;
      auto& state = f.app.state();
      const auto& table = *application::application_command_table();
      const std::string reason = "the sandbox needs seccomp to keep the host's Unix sockets shut, and this kernel has no seccomp";
      auto status = table.dispatch_web_remote(state, "get_sandbox_status", json::Value(nullptr));
      const std::string expected_status =
          R"({"available":false,"mechanism":"bubblewrap","reason":)" + json_string(reason) + "}";
      expect(status && json::to_string(*status) == expected_status,
             "status: " + (status ? json::to_string(*status) : status.error()));
      const std::string marker = (std::filesystem::path(f.app.repo_path()) / "ran.txt").string();
      auto spawned = table.dispatch_web_remote(
          state, "pty_spawn",
          *json::parse(R"({"session_id":"sandboxed-no-seccomp","command":"/bin/sh","args":["-c",)" +
                       json_string("echo ran > " + marker) + R"(],"cwd":)" + json_string(f.app.repo_path()) +
                       R"(,"cols":80,"rows":24,"sandboxed":true})"));
      expect(!spawned && spawned.error() == "Internal error: Sandbox not available on this platform: " + reason,
             "pty_spawn: " + (spawned ? json::to_string(*spawned) : spawned.error()));
      std::error_code ec;
      expect(!std::filesystem::exists(marker, ec), "the command ran");
    }
    std::fflush(stderr);
    // This child runs no exit handler: the git home it made goes here.
    quaverlin::testing::remove_isolated_git_home();
    std::_Exit(failures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quaverlin::application
