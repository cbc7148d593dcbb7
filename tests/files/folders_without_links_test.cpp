// Folders made inside a worktree for the program's own files: made where
// missing, refused where one on the way is a link or no folder, and, held
// open, still the folder they were when a link takes their place.

#include "files/folders_without_links.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quaverlin::files {
namespace {

namespace fs = std::filesystem;

TEST(FoldersWithoutLinks, AreMadeWhereMissingAndRefusedThroughALinkOrAFile) {
  struct Case {
    const char* what;
    const char* link;  // below the root, to the outside folder
    const char* file;  // below the root, a plain file
    std::string error;  // after the root's path; empty: opened
  };
  const Case cases[] = {
      {"all missing", nullptr, nullptr, ""},
      {"link first", ".zorv", nullptr, "/.zorv is a symbolic link: nothing is written through it"},
      {"link last", ".zorv/logs", nullptr, "/.zorv/logs is a symbolic link: nothing is written through it"},
      {"file on the way", nullptr, ".zorv", "/.zorv is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path root = dir / "worktree";
    const fs::path outside = dir / "outside";
    fs::create_directories(root / ".zorv");
    fs::create_directories(outside);
    if (c.link) {
      fs::remove(root / c.link);
      fs::create_directory_symlink(outside, root / c.link);
    }
    if (c.file) {
      fs::remove(root / c.file);
      std::ofstream(root / c.file) << "x";
    }
    auto folder = open_folders_without_links(root, fs::path(".zorv") / "logs");
    EXPECT_TRUE(fs::is_empty(outside));
    if (c.error.empty()) {
      ASSERT_TRUE(folder) << folder.error().display();
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / ".zorv" / "logs")));
      continue;
    }
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), root.string() + c.error);
    EXPECT_EQ(create_folders_without_links(root, fs::path(".zorv") / "logs").error().text(), root.string() + c.error);
  }
}

TEST(FoldersWithoutLinks, AFolderHeldOpenStaysItselfWhenALinkTakesItsPlace) {
  testing::TempDir dir;
  const fs::path root = dir / "worktree";
  const fs::path outside = dir / "outside";
  fs::create_directories(root);
  fs::create_directories(outside / "logs");
  auto folder = open_folders_without_links(root, fs::path(".zorv") / "logs");
  ASSERT_TRUE(folder) << folder.error().display();
  fs::rename(root / ".zorv", root / "moved");
  fs::create_directory_symlink(outside, root / ".zorv");
  const int fd = ::openat(folder->get(), "web.log", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(fs::exists(root / "moved" / "logs" / "web.log"));
  EXPECT_TRUE(fs::is_empty(outside / "logs"));
}

}  // namespace
}  // namespace quaverlin::files
