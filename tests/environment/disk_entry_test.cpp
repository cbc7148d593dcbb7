// A work-tree path as it stands on disk has the entry git records when it
// stages it: a file's bytes with its executable bit, however large the file,
// and a link's own target text, never what the link points at.
#include "environment/disk_entry.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "git_test.hpp"

namespace quaverlin::environment::test {
namespace {

namespace fs = std::filesystem;

class DiskEntryTest : public GitTest {};

// What git stages at each path: "mode id".
std::map<std::string, std::string> staged_entries(testing::RepoBuilder& repo) {
  repo.git({"add", "-A"});
  std::map<std::string, std::string> out;
  std::istringstream lines(repo.git({"ls-files", "--stage"}));
  std::string mode, id, stage, path;
  while (lines >> mode >> id >> stage && std::getline(lines >> std::ws, path)) out[path] = mode + " " + id;
  return out;
}

std::string text_of(const DiskEntry& entry) {
  std::ostringstream out;
  out << std::oct << static_cast<std::uint32_t>(entry.mode) << " " << oid_hex(entry.id);
  return out.str();
}

TEST_F(DiskEntryTest, EachKindOfEntryIsWhatGitStages) {
  auto repo = testing::RepoBuilder::init(dir("repo"));
  repo.write("plain.txt", "hello\r\nworld\n").write("run.sh", "#!/bin/sh\n").write("empty", "");
  fs::permissions(repo.path() / "run.sh", fs::perms(0755));
  // Larger than a read block many times over: hashed as it streams by.
  {
    std::ofstream big(repo.path() / "big.bin", std::ios::binary);
    std::string block(1 << 16, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    for (int i = 0; i < 300; ++i) big << block << i;
  }
  // A link to a file, one to a folder, one to nothing.
  fs::create_symlink("plain.txt", repo.path() / "to-file");
  fs::create_directories(repo.path() / "folder");
  repo.write("folder/inside.txt", "in\n");
  fs::create_symlink("folder", repo.path() / "to-folder");
  fs::create_symlink("nowhere/at/all", repo.path() / "dangling");
  const auto staged = staged_entries(repo);
  ASSERT_EQ(staged.size(), 8u);
  for (const auto& [path, entry] : staged) {
    auto found = disk_entry(repo.path() / path);
    ASSERT_TRUE(found && *found) << path;
    EXPECT_EQ(text_of(**found), entry) << path;
  }
  EXPECT_EQ(staged.at("run.sh").substr(0, 6), "100755");
  EXPECT_EQ(staged.at("to-file").substr(0, 6), "120000");
  EXPECT_NE(staged.at("to-file").substr(7), staged.at("plain.txt").substr(7)) << "the link's text, not its target";
}

TEST_F(DiskEntryTest, NothingThereFoldersAndOtherKindsHaveNoBlob) {
  const fs::path root = dir("entries");
  fs::create_directories(root / "folder");
  std::ofstream(root / "file") << "x";
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  for (const char* missing : {"absent", "folder/absent", "file/under-a-file"}) {
    auto found = disk_entry(root / missing);
    ASSERT_TRUE(found) << missing;
    EXPECT_FALSE(*found) << missing;
  }
  const auto folder = disk_entry(root / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), NoDiskBlob::folder);
  // The pipe is never opened: nothing waits on a writer.
  const auto pipe = disk_entry(root / "pipe");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), NoDiskBlob::other_kind);
}

}  // namespace
}  // namespace quaverlin::environment::test
