#include "agent_configs/lock_folder.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quaverlin::agent_configs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LockFolder, IsMadeWithItsParentAndRemovedWhenReleased) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "missing" / "file.json.lock";
  {
    auto held = take_lock_folder(folder);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_TRUE(fs::is_directory(folder));
    auto moved = std::move(*held);
    // Held by us: a second take waits, and gives up.
    auto second = take_lock_folder(folder, {.stale = 10s, .give_up = 0ms});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(),
              "Timed out waiting for " + folder.string() + ": another program is writing the file it locks");
  }
  EXPECT_FALSE(fs::exists(folder));
}

// A stale lock that holds anything is not the CLIs' form: it is left as it is.
TEST(LockFolder, AStaleFolderWithContentIsLeftAlone) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "file.json.lock";
  fs::create_directory(folder);
  std::ofstream(folder / "note") << "x";
  fs::last_write_time(folder, fs::file_time_type::clock::now() - 1min);
  auto taken = take_lock_folder(folder, {.stale = 10s, .give_up = 0ms});
  ASSERT_FALSE(taken);
  EXPECT_TRUE(fs::exists(folder / "note"));
}

}  // namespace
}  // namespace quaverlin::agent_configs
