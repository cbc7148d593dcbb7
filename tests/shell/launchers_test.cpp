// Programs handed to the desktop (an editor or a terminal window through the
// launchers, a browser through the toolkit's default program) are the
// user's: GLib's double fork hands them back to the program, its subreaper,
// yet they outlive its exit, and once they end the program reaps them. Run
// in a process of its own, which becomes a subreaper for good.

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/exit_sweep.hpp"
#include "platform/exit_watchdog.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process.hpp"
#include "platform/process_children.hpp"
#include "platform/process_group.hpp"
#include "shell/launchers.hpp"

namespace quaverlin::shell {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHelperVariable = "QUAVERLIN_TEST_LAUNCHED_PROGRAMS";

std::string command_line_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (char& c : text) c = c == '\0' ? ' ' : c;
  return text;
}

// The child of this process that runs `command` ("sleep 31 "), once there is one.
std::optional<pid_t> child_running(const std::string& command) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pid_t> children;
    if (platform::append_own_children(children)) {
      for (pid_t child : children) {
        if (command_line_of(child) == command) return child;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

bool running(pid_t pid) {
  platform::ProcStat stat;
  return platform::read_proc_stat_of(pid, stat) && !stat.process_ended();
}

bool gone(pid_t pid) {
  platform::ProcStat stat;
  return !platform::read_proc_stat_of(pid, stat) && platform::proc_stat_gone(errno);
}

// Disabled in ordinary runs; run as a process of its own by the test below.
// Prints one line per program: its name, whether it outlived the exit's
// sweep, and whether it was reaped once it ended.
TEST(DISABLED_LaunchedProgramsHelper, OutliveTheSweepAndAreReaped) {
  if (std::getenv(kHelperVariable) == nullptr) GTEST_SKIP() << "helper process only";
  ASSERT_TRUE(platform::make_child_subreaper());
  const pid_t watchdog = platform::ExitWatchdog::instance().pid();
  ASSERT_TRUE(spawn_detached_program(Launch{"sleep", {"31"}, std::nullopt}));
  GError* error = nullptr;
  GAppInfo* browser = g_app_info_create_from_commandline("sleep 32", "browser", G_APP_INFO_CREATE_NONE, &error);
  ASSERT_NE(browser, nullptr);
  ASSERT_TRUE(g_app_info_launch(browser, nullptr, nullptr, &error)) << (error != nullptr ? error->message : "");
  g_object_unref(browser);
  const auto editor = child_running("sleep 31 ");
  const auto launched = child_running("sleep 32 ");
  ASSERT_TRUE(editor && launched);

  platform::end_remaining_children(2s);
  std::printf("watchdog outlived=%d\n", running(watchdog) ? 1 : 0);
  for (const auto& [name, pid] : {std::pair{"editor", *editor}, std::pair{"browser", *launched}}) {
    const bool outlived = running(pid);
    ::kill(pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (running(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    platform::reap_ended_orphans();
    std::printf("%s outlived=%d reaped=%d\n", name, outlived ? 1 : 0, gone(pid) ? 1 : 0);
  }
  std::fflush(stdout);
  ::_exit(0);
}

TEST(Launchers, ProgramsHandedToTheDesktopOutliveTheExitAndAreReapedOnceTheyEnd) {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  platform::ProcessSpec helper{.program = std::string(self, static_cast<std::size_t>(length)),
                               .args = {"--gtest_also_run_disabled_tests",
                                        "--gtest_filter=DISABLED_LaunchedProgramsHelper.*"}};
  helper.env[kHelperVariable] = "1";
  helper.timeout = 60s;
  const auto output = platform::run_process(helper);
  ASSERT_TRUE(output.has_value()) << output.error().text();
  const std::string& text = output->stdout_text;
  EXPECT_NE(text.find("watchdog outlived=1\n"), std::string::npos) << text << output->stderr_text;
  EXPECT_NE(text.find("editor outlived=1 reaped=1\n"), std::string::npos) << text << output->stderr_text;
  EXPECT_NE(text.find("browser outlived=1 reaped=1\n"), std::string::npos) << text << output->stderr_text;
}

}  // namespace
}  // namespace quaverlin::shell
