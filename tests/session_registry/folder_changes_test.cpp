// The folder watch counts the changes of each group of folders apart: a
// change in one group's folder moves that group's count (and the count of
// everything), never another group's.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "session_registry/folder_changes.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::session_registry {
namespace {

namespace fs = std::filesystem;

TEST(FolderChanges, CountsEachGroupsChangesApart) {
  testing::TempDir dir;
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  FolderChanges changes;
  const std::vector<fs::path> first_files{first / "meta"};
  const std::vector<fs::path> second_files{second / "meta"};
  ASSERT_TRUE(changes.watch(first_files, 1));
  ASSERT_TRUE(changes.watch(second_files, 2));
  const auto all = changes.generation();
  const auto one = changes.generation(1);
  const auto two = changes.generation(2);
  EXPECT_NE(one, 0U);
  EXPECT_EQ(changes.generation(1), one) << "nothing changed";

  const struct {
    const char* change;
    fs::path file;
    bool first_moves;
    bool second_moves;
  } steps[] = {
      {"a file written in the first folder", first / "meta", true, false},
      {"a file written in the second folder", second / "meta", false, true},
  };
  auto last_all = all;
  auto last_one = one;
  auto last_two = two;
  for (const auto& step : steps) {
    std::ofstream(step.file) << "x";
    const auto now_all = changes.generation();
    const auto now_one = changes.generation(1);
    const auto now_two = changes.generation(2);
    EXPECT_NE(now_all, last_all) << step.change;
    EXPECT_EQ(now_one != last_one, step.first_moves) << step.change;
    EXPECT_EQ(now_two != last_two, step.second_moves) << step.change;
    last_all = now_all;
    last_one = now_one;
    last_two = now_two;
  }
  // A file removed moves its group's count too.
  fs::remove(first / "meta");
  EXPECT_NE(changes.generation(1), last_one);
  EXPECT_EQ(changes.generation(2), last_two);
}

// A folder watched for a newer group, then again for an older one (a reader
// of an earlier copy finishing late), still counts its changes for the newer
// group, whose copy is the one asked.
TEST(FolderChanges, AFolderStaysWithTheNewestGroupThatWatchedIt) {
  testing::TempDir dir;
  const std::vector<fs::path> files{dir.path() / "meta"};
  FolderChanges changes;
  ASSERT_TRUE(changes.watch(files, 2));
  ASSERT_TRUE(changes.watch(files, 1));
  const auto newer = changes.generation(2);
  std::ofstream(files.front()) << "x";
  EXPECT_NE(changes.generation(2), newer);
}

// Grouped watches stop at their budget: a group past it is refused (its
// caller then looks at the files), while ungrouped watches go on.
TEST(FolderChanges, GroupedWatchesStopAtTheirBudget) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  const std::vector<fs::path> first{dir.path() / "a" / "meta"};
  const std::vector<fs::path> second{dir.path() / "b" / "meta"};
  FolderChanges changes(1);
  EXPECT_TRUE(changes.watch(first, 1));
  EXPECT_FALSE(changes.watch(second, 2));
  EXPECT_TRUE(changes.watch(second));
}

// Each new reading of a project's names watches its folders under a new
// group: a group whose folders all went to newer groups, or went away, is
// forgotten, so that the counts kept stay as many as the groups watched, and
// its count answers 0 (nothing to conclude), never a number it gave before.
TEST(FolderChanges, AGroupIsForgottenWithItsLastFolder) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "kept");
  fs::create_directories(dir.path() / "gone");
  const std::vector<fs::path> kept{dir.path() / "kept" / "meta"};
  const std::vector<fs::path> gone{dir.path() / "gone" / "meta"};
  FolderChanges changes;
  for (std::uint64_t group = 1; group <= 100; ++group) ASSERT_TRUE(changes.watch(kept, group));
  EXPECT_EQ(changes.watched_groups(), 1U);
  EXPECT_EQ(changes.generation(1), 0U);
  EXPECT_NE(changes.generation(100), 0U);

  ASSERT_TRUE(changes.watch(gone, 101));
  const auto before = changes.generation(101);
  EXPECT_NE(before, 0U);
  EXPECT_EQ(changes.watched_groups(), 2U);
  fs::remove_all(dir.path() / "gone");
  EXPECT_EQ(changes.generation(101), 0U);
  EXPECT_EQ(changes.watched_groups(), 1U);
  EXPECT_NE(changes.generation(100), 0U);
}

}  // namespace
}  // namespace quaverlin::session_registry
