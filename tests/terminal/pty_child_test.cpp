// What a terminal's end leaves in a program that adopts its orphans (as the
// application does): the daemons started in the terminal end with it, and
// this program reaps them, so that none stays a zombie holding its pid.

#include "terminal/pty_child.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_test_support.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::terminal {
namespace {

using namespace std::chrono_literals;

// A daemon below the terminal's shell that left its session (found by its
// parents), and one handed to this program at once by a double fork (found
// by the terminal's tag in its environment).
TEST(PtyChild, DaemonsATerminalsEndKillsAreReaped) {
  platform::test::AdoptingOrphans adopting;
  ASSERT_TRUE(adopting.ok());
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
  adopting.daemons = {std::stoi(quaverlin::testing::read_file(dir.path() / "below")),
                      std::stoi(quaverlin::testing::read_file(dir.path() / "adopted"))};
  (void)child->terminate(100ms);
  EXPECT_EQ(platform::test::zombies_left(adopting.daemons), 0U);
  for (const pid_t daemon : adopting.daemons) {
    EXPECT_FALSE(platform::test::process_running(daemon)) << daemon << " outlived its terminal";
  }
}

}  // namespace
}  // namespace quaverlin::terminal
