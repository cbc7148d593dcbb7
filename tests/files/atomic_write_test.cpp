#include "files/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "files/read_file.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class WriteFileAtomic : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir / "config.yaml";
};

TEST_F(WriteFileAtomic, CreatesAndReplacesLeavingNoTemporaryFile) {
  ASSERT_TRUE(write_file_atomic(file, "first\n").has_value());
  EXPECT_EQ(read_file(file).value(), "first\n");
  ASSERT_TRUE(write_file_atomic(file, "second").has_value());
  EXPECT_EQ(read_file(file).value(), "second");
  EXPECT_FALSE(fs::exists(dir / "config.yaml.tmp"));
}

TEST_F(WriteFileAtomic, OverwritesStaleTemporaryFile) {
  { std::ofstream(dir / "config.yaml.tmp") << "a much longer stale text from a crashed run"; }
  ASSERT_TRUE(write_file_atomic(file, "new").has_value());
  EXPECT_EQ(read_file(file).value(), "new");
}

TEST_F(WriteFileAtomic, FailureKeepsTheOldFile) {
  ASSERT_TRUE(write_file_atomic(file, "old").has_value());
  // A folder in the place of the temporary file makes the write fail (as root,
  // permissions would not).
  fs::create_directory(dir / "config.yaml.tmp");
  auto result = write_file_atomic(file, "new");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), error::ErrorCode::io);
  EXPECT_NE(result.error().text().find("config.yaml"), std::string::npos);
  EXPECT_EQ(read_file(file).value(), "old");
}

TEST_F(WriteFileAtomic, FailsWhenParentIsAFile) {
  { std::ofstream(dir / "plain") << "x"; }
  auto result = write_file_atomic(dir / "plain" / "child.json", "{}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(read_file(dir / "plain").value(), "x");
}

TEST_F(WriteFileAtomic, ModeVariantGivesExactlyThatMode) {
  // Even when a file with wider permissions was there before.
  { std::ofstream(file) << "old"; }
  fs::permissions(file, fs::perms::all);
  ASSERT_TRUE(write_file_atomic(file, "secret", owner_only).has_value());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, owner_only);
  EXPECT_EQ(read_file(file).value(), "secret");
}

// A rewrite without a mode keeps the file's own: a private file stays
// private, an executable one executable, also over a stale temporary file
// of another mode.
TEST_F(WriteFileAtomic, ARewriteKeepsTheModeOfTheFileItReplaces) {
  for (const auto mode : {owner_only, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec}) {
    { std::ofstream(file) << "old"; }
    fs::permissions(file, mode);
    { std::ofstream(dir / "config.yaml.tmp") << "stale"; }
    fs::permissions(dir / "config.yaml.tmp", fs::perms::all);
    ASSERT_TRUE(write_file_atomic(file, "new").has_value());
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, mode);
    EXPECT_EQ(read_file(file).value(), "new");
  }
}

TEST_F(WriteFileAtomic, DoesNotFollowALinkAtTheTemporaryName) {
  fs::path victim = dir / "victim";
  { std::ofstream(victim) << "untouched"; }
  fs::create_symlink(victim, dir / "config.yaml.tmp");
  EXPECT_FALSE(write_file_atomic(file, "new").has_value());
  EXPECT_EQ(read_file(victim).value(), "untouched");
}

TEST_F(WriteFileAtomic, ConcurrentWritersNeverLeaveAMixture) {
  // Each writer writes one letter many times over; the file must always end
  // as exactly one writer's text.
  constexpr int kWriters = 8;
  std::vector<std::string> texts;
  for (int i = 0; i < kWriters; ++i) texts.emplace_back(200000, static_cast<char>('a' + i));
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) ASSERT_TRUE(write_file_atomic(file, texts[i]).has_value());
    });
  }
  for (auto& writer : writers) writer.join();
  std::string result = read_file(file).value();
  ASSERT_EQ(result.size(), texts[0].size());
  EXPECT_EQ(result, std::string(result.size(), result[0]));
}

TEST(ReadFile, MissingFileIsAnIoError) {
  TempDir dir;
  auto result = read_file(dir / "nothing");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), error::ErrorCode::io);
}

}  // namespace
}  // namespace quaverlin::files
