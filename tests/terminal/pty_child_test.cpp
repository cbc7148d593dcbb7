// What a terminal's end leaves in a program that adopts its orphans (as the
// application does): the daemons started in the terminal end with it, and
// this program reaps them, so that none stays a zombie holding its pid.

#include "terminal/pty_child.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/proc_stat.hpp"
#include "platform/process_group.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::terminal {
namespace {

using namespace std::chrono_literals;

// Ended, and waiting as a zombie for this program to reap it.
bool zombie_of_ours(pid_t pid) {
  platform::ProcStat stat;
  return platform::read_proc_stat_of(pid, stat) && stat.state == 'Z' && stat.parent == ::getpid();
}

// A daemon below the terminal's shell that left its session (found by its
// parents), and one handed to this program at once by a double fork (found
// by the terminal's tag in its environment).
TEST(PtyChild, DaemonsATerminalsEndKillsAreReaped) {
  ASSERT_TRUE(platform::make_child_subreaper());
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // an earlier test in this program may have cleared it
  quaverlin::testing::TempDir dir;
  auto child = PtyChild::spawn({.program = "/bin/sh",
                                .args = {"-c", "setsid sleep 100 & echo $! > below; (setsid sleep 100 & echo $! > "
                                               "adopted); touch ready; exec sleep 100"},
                                .cwd = dir.path(),
                                .env = {{"PATH", "/usr/bin:/bin"}}},
                               {80, 24});
  ASSERT_TRUE(child.has_value()) << child.error().display();
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir.path() / "ready"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "ready"));
  const std::vector<pid_t> daemons = {std::stoi(quaverlin::testing::read_file(dir.path() / "below")),
                                      std::stoi(quaverlin::testing::read_file(dir.path() / "adopted"))};
  (void)child->terminate(100ms);
  // Reaped in the background: a deadline far beyond what that takes,
  // reached only when they are never reaped.
  auto zombies = [&] { return std::count_if(daemons.begin(), daemons.end(), zombie_of_ours); };
  for (auto end = std::chrono::steady_clock::now() + 20s; zombies() > 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(zombies(), 0);
  for (const pid_t daemon : daemons) {
    platform::ProcStat stat;
    EXPECT_FALSE(platform::read_proc_stat_of(daemon, stat) && !stat.ended()) << daemon << " outlived its terminal";
    if (platform::read_proc_stat_of(daemon, stat) && !stat.ended()) ::kill(daemon, SIGKILL);
  }
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

}  // namespace
}  // namespace quaverlin::terminal
