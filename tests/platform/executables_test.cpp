/*
 * Looks programs up among small shell scripts written into two folders of a temporary environment.
 * Each test lays out its own files, then asks for names in a colon-separated list that puts the
 * first folder ahead of the second. The last test takes the list from PATH instead.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/executables.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::platform {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, closed at the end of its statement, so the script is complete before
// its mode is set.
void write_file(const fs::path& path, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\necho " << path.filename().string() << "\n";
  fs::permissions(path, mode);
}

constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write;

// Members are initialised in the order declared: env has to come first, as the folders are built
// from its root and the list from the folders.
class FindExecutable : public ::testing::Test {
 protected:
  testing::TempEnv env;
  fs::path first = env.root() / "first";
  fs::path second = env.root() / "second";
  std::string path_list = first.string() + ":" + second.string();
};

TEST_F(FindExecutable, TakesTheFirstFolderOnPathThatHasTheProgram) {
  write_file(first / "tool", kExecutable);
  write_file(second / "tool", kExecutable);
  write_file(second / "other", kExecutable);
  EXPECT_EQ(find_executable_in("tool", path_list), first / "tool");
  EXPECT_EQ(find_executable_in("other", path_list), second / "other");
  EXPECT_EQ(find_executable_in("missing", path_list), std::nullopt);
}

TEST_F(FindExecutable, SkipsFilesWithoutExecutePermissionAndFolders) {
  write_file(first / "tool", kPlain);
  // Folders usually carry execute bits too, so those bits alone would not rule dir out.
  fs::create_directories(first / "dir");
  fs::create_directories(second / "dir");
  write_file(second / "tool", kExecutable);
  EXPECT_EQ(find_executable_in("tool", path_list), second / "tool");
  EXPECT_EQ(find_executable_in("dir", path_list), std::nullopt);
}

TEST_F(FindExecutable, FollowsSymbolicLinksToPrograms) {
  write_file(second / "real", kExecutable);
  fs::create_directories(first);
  fs::create_symlink(second / "real", first / "alias");
  fs::create_symlink(second / "nowhere", first / "dangling");
  // The link's own path is expected, not that of second/real behind it.
  EXPECT_EQ(find_executable_in("alias", path_list), first / "alias");
  EXPECT_EQ(find_executable_in("dangling", path_list), std::nullopt);
}

TEST_F(FindExecutable, ChecksANameWithASlashAsItIs) {
  write_file(first / "tool", kExecutable);
  write_file(second / "plain", kPlain);
  // With an empty list, only the name itself can lead to the file.
  EXPECT_EQ(find_executable_in((first / "tool").string(), ""), first / "tool");
  EXPECT_EQ(find_executable_in((second / "plain").string(), path_list), std::nullopt);
  // A relative path with a slash is not searched on PATH.
  EXPECT_EQ(find_executable_in("first/tool", path_list), std::nullopt);
}

TEST_F(FindExecutable, ReadsThePathOfThisProcess) {
  write_file(second / "quaverlin-fake-tool", kExecutable);
  env.env().set("PATH", path_list);
  EXPECT_EQ(find_executable("quaverlin-fake-tool"), second / "quaverlin-fake-tool");
  EXPECT_EQ(find_executable(""), std::nullopt);
}

}  // namespace
}  // namespace quaverlin::platform
