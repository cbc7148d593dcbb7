/*
 * Checks how the size of a folder is summed, on small trees built in a temporary folder. A link
 * counts for its own length, while a missing path or an unreadable folder counts as zero.
 */
#include "purge_legacy/directory_size.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace quaverlin::purge_legacy {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, std::size_t bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(bytes, 'x');
}

TEST(DirectorySize, SumsFilesAtEveryDepthAndCountsALinkAsItself) {
  testing::TempDir tmp;
  put(tmp / "c/a", 10);
  put(tmp / "c/d/e/f", 20);
  put(tmp / "elsewhere/big", 5000);
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "c/link");  // lstat size: the target's length
  const auto link_size = (tmp / "elsewhere").string().size();
  // 10 + 20 bytes plus the link itself; the 5000 bytes behind the link must not appear.
  EXPECT_EQ(directory_size(tmp / "c"), 30 + link_size);
  EXPECT_EQ(directory_size(tmp / "missing"), 0u);

  // Three hundred nested levels show that depth does not cut the sum short.
  fs::path deep = tmp / "deep";
  for (int i = 0; i < 300; ++i) deep /= "d";
  put(deep / "f", 7);
  EXPECT_EQ(directory_size(tmp / "deep"), 7u);
}

TEST(DirectorySize, UnreadableFoldersAddNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  testing::TempDir tmp;
  put(tmp / "c/a", 10);
  put(tmp / "c/locked/b", 20);
  fs::permissions(tmp / "c/locked", fs::perms::none);
  EXPECT_EQ(directory_size(tmp / "c"), 10u);
  // Access is given back, or a later cleanup could not delete the file inside.
  fs::permissions(tmp / "c/locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace quaverlin::purge_legacy
