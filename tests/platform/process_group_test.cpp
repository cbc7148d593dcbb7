#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "platform/process_group.hpp"
#include "process_test_support.hpp"

namespace quaverlin::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHelperVariable = "QUAVERLIN_TEST_CHILD_OWNER";

// Disabled in ordinary runs; run as its own process by ChildrenDieWithTheApplication: starts a child,
// reports its pid and ends abruptly, running no clean-up at all.
TEST(DISABLED_ChildOwnerHelper, StartChildAndVanish) {
  if (std::getenv(kHelperVariable) == nullptr) GTEST_SKIP() << "helper process only";
  auto child = ChildProcess::spawn(ProcessSpec{.program = "sleep", .args = {"30"}}, ChildStdio{.out = Stdio::null()});
  if (!child) ::_exit(2);
  std::printf("CHILD=%d\n", child->pid());
  std::fflush(stdout);
  ::_exit(0);
}

TEST(ProcessGroup, ChildrenDieWithTheApplication) {
  ProcessSpec helper{.program = "/proc/self/exe", .args = {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_ChildOwnerHelper.*"}};
  // /proc/self/exe would name the child itself once it runs; resolve it here.
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  helper.program = std::string(self, static_cast<std::size_t>(length));
  helper.env[kHelperVariable] = "1";
  helper.timeout = 20s;
  const auto output = run_process(helper);
  ASSERT_TRUE(output.has_value()) << output.error().text();
  const auto marker = output->stdout_text.find("CHILD=");
  ASSERT_NE(marker, std::string::npos) << output->stdout_text << output->stderr_text;
  const pid_t orphan = std::stoi(output->stdout_text.substr(marker + 6));
  EXPECT_TRUE(test::wait_until_ended(orphan));
}

TEST(ProcessGroup, ShutdownTerminatesThenKillsEveryChild) {
  auto polite = ChildProcess::spawn(ProcessSpec{.program = "sleep", .args = {"30"}});
  auto stubborn = ChildProcess::spawn(
      ProcessSpec{.program = "sh", .args = {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}});
  ASSERT_TRUE(polite && stubborn);
  char ready[6];
  ASSERT_EQ(::read(stubborn->stdout_pipe().get(), ready, sizeof ready), 6);

  const auto started = std::chrono::steady_clock::now();
  const auto report = terminate_all_children(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_GE(report.signalled, 2u);
  EXPECT_GE(report.killed, 1u);
  EXPECT_EQ(polite->wait()->signal, SIGTERM);
  EXPECT_EQ(stubborn->wait()->signal, SIGKILL);
}

TEST(ProcessGroup, SubreaperAdoptsKillsAndReapsOrphans) {
  ASSERT_TRUE(make_child_subreaper().has_value());
  ASSERT_TRUE(make_child_subreaper().has_value());  // a second call does nothing

  // The shell exits at once, leaving its background sleep without a parent.
  const auto output = run_process(ProcessSpec{.program = "sh", .args = {"-c", "sleep 30 & echo $!"}});
  ASSERT_TRUE(output.has_value());
  const pid_t orphan = std::stoi(output->stdout_text);
  EXPECT_EQ(test::parent_of(orphan), ::getpid());

  const auto report = terminate_all_children(1s);
  EXPECT_GE(report.signalled, 1u);
  EXPECT_TRUE(test::wait_until_ended(orphan));
  // The reaper collects the ended orphan: it disappears entirely.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (test::parent_of(orphan) != -1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(test::parent_of(orphan), -1);
}

TEST(ProcessGroup, ShutdownLeavesAloneWhatLeftForASessionOfItsOwn) {
  ASSERT_TRUE(make_child_subreaper().has_value());
  const auto output = run_process(ProcessSpec{.program = "sh", .args = {"-c", "setsid sleep 30 & echo $!"}});
  ASSERT_TRUE(output.has_value());
  const pid_t departed = std::stoi(output->stdout_text);
  ASSERT_EQ(test::parent_of(departed), ::getpid());
  // Once it runs sleep, setsid has moved it to a session of its own.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (test::command_of(departed) != "sleep" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }

  terminate_all_children(100ms);
  EXPECT_TRUE(test::process_running(departed));
  ::kill(departed, SIGKILL);
  EXPECT_TRUE(test::wait_until_ended(departed));
}

}  // namespace
}  // namespace quaverlin::platform
