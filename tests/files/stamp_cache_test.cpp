// Answers kept by the stamps of what they were read from: kept only once
// what they came from has settled, answered while nothing moved, bounded
// with the oldest giving way.

#include "files/stamp_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quaverlin::files {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using testing::TempDir;

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::trunc) << text; }

// A read that starts more than a second after the files were written.
system_clock::time_point a_second_on() { return system_clock::now() + std::chrono::milliseconds(1100); }

TEST(StampCache, KeepsOnlyWhatSettledBeforeTheRead) {
  TempDir dir;
  write(dir / "settled", "a");
  write(dir / "fresh", "b");
  const auto read_from = a_second_on();
  // What changed within the second before the read is not trusted to show
  // its next change.
  EXPECT_TRUE(settled_stamps({{dir / "settled"}, {dir / "missing"}}, read_from));
  EXPECT_FALSE(settled_stamps({{dir / "settled"}, {dir / "fresh"}}, system_clock::now()));
  EXPECT_FALSE(settled_stamps({{dir / "missing", true}}, read_from)) << "a file the answer was read from went";
  // A folder counts by what it is: a file written in it does not unsettle it.
  fs::create_directory(dir / "folder");
  write(dir / "folder" / "new", "c");
  EXPECT_TRUE(settled_stamps({{dir / "folder", true}}, system_clock::now()));
  EXPECT_FALSE(unchanged_since({dir / "folder"}, system_clock::now())) << "its times did move";
}

TEST(StampCache, AnswersWhileNothingMovedAndEachChangeShows) {
  TempDir dir;
  write(dir / "file", "one");
  fs::create_directory(dir / "folder");
  StampCache<std::string> cache(4);
  auto stamped = settled_stamps({{dir / "file"}, {dir / "folder"}, {dir / "absent"}}, a_second_on());
  ASSERT_TRUE(stamped);
  cache.keep("key", std::move(*stamped), "answer");
  ASSERT_TRUE(cache.find_current("key"));
  EXPECT_EQ(cache.find_current("key")->value, "answer");
  write(dir / "folder" / "inside", "x");
  EXPECT_TRUE(cache.find_current("key")) << "a folder's entries do not move its stamp";
  write(dir / "absent", "now here");
  EXPECT_FALSE(cache.find_current("key")) << "a file appearing shows";
  ASSERT_TRUE(cache.find("key")) << "the stale answer is still there for a caller to reuse part of";
  cache.forget("key");
  EXPECT_FALSE(cache.find("key"));
}

TEST(StampCache, TheOldestAnswerGivesWayWhenFull) {
  StampCache<int> cache(2);
  cache.keep("a", {}, 1);
  cache.keep("b", {}, 2);
  cache.keep("a", {}, 3);  // kept again: now the newest
  cache.keep("c", {}, 4);
  EXPECT_EQ(cache.size(), 2U);
  EXPECT_FALSE(cache.find("b"));
  ASSERT_TRUE(cache.find("a"));
  EXPECT_EQ(cache.find("a")->value, 3);
  EXPECT_TRUE(cache.find("c"));
}

// A folder whose entries an answer was read from (a folder of refs, one per
// session) is watched by its times: an entry made in it unsettles it, and
// one made after the answer was kept shows.
TEST(StampCache, AFolderWatchedByItsTimesShowsItsEntriesChanging) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  const std::vector<WatchedPath> watched{{dir / "folder", false, true}};
  EXPECT_FALSE(settled_stamps(watched, system_clock::now())) << "made within the second before the read";
  // Its times are set back, so that an entry made in the same clock tick as
  // the stamp still moves them on a file system with coarse times.
  fs::last_write_time(dir / "folder", fs::last_write_time(dir / "folder") - std::chrono::seconds(2));
  auto stamped = settled_stamps(watched, a_second_on());
  ASSERT_TRUE(stamped);
  StampCache<int> cache(1);
  cache.keep("key", std::move(*stamped), 1);
  ASSERT_TRUE(cache.find_current("key"));
  write(dir / "folder" / "new", "x");
  EXPECT_FALSE(cache.find_current("key"));
}

// What is asked for stays when the cache is full: the answer asked for
// longest ago gives way.
TEST(StampCache, TheAnswerAskedForLongestAgoGivesWay) {
  StampCache<int> cache(2);
  cache.keep("a", {}, 1);
  cache.keep("b", {}, 2);
  ASSERT_TRUE(cache.find("a"));
  cache.keep("c", {}, 3);
  EXPECT_TRUE(cache.find("a"));
  EXPECT_FALSE(cache.find("b"));
  EXPECT_TRUE(cache.find("c"));
  cache.clear();
  EXPECT_EQ(cache.size(), 0U);
}

}  // namespace
}  // namespace quaverlin::files
