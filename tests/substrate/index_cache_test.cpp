// Index files kept open between captures are never stale: a file changed by
// someone else since it was kept is read again, a removed one starts afresh,
// and an index given back without `keep` (a capture that failed part-way)
// is not handed out again.

#include <cstring>

#include <gtest/gtest.h>

#include "environment/git_library.hpp"
#include "substrate/index_cache.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::substrate {
namespace {

void add_entry(git_index* index, const char* path, char id_byte) {
  git_index_entry entry{};
  entry.path = path;
  entry.mode = GIT_FILEMODE_BLOB;
  std::memset(entry.id.id, id_byte, sizeof entry.id.id);
  ASSERT_EQ(git_index_add(index, &entry), 0);
}

TEST(IndexCache, AKeptIndexFollowsItsFileAndAnUnkeptOneIsDropped) {
  environment::ensure_git_library();
  clear_index_cache();
  quaverlin::testing::TempDir dir;
  const auto path = dir.path() / "index";
  {
    auto lease = lease_index(path);
    ASSERT_TRUE(lease);
    add_entry(lease->get(), "a.txt", 1);
    ASSERT_EQ(git_index_write(lease->get()), 0);
    lease->keep();
  }
  // Someone else writes the file meanwhile.
  {
    git_index* raw = nullptr;
    ASSERT_EQ(git_index_open(&raw, path.c_str()), 0);
    environment::GitPtr<git_index> other(raw);
    add_entry(other.get(), "b.txt", 2);
    ASSERT_EQ(git_index_write(other.get()), 0);
  }
  {
    auto lease = lease_index(path);
    ASSERT_TRUE(lease);
    EXPECT_EQ(git_index_entrycount(lease->get()), 2u);
    // Changed in memory and not kept: the next lease reads the file.
    add_entry(lease->get(), "c.txt", 3);
  }
  {
    auto lease = lease_index(path);
    ASSERT_TRUE(lease);
    EXPECT_EQ(git_index_entrycount(lease->get()), 2u);
    lease->keep();
  }
  std::filesystem::remove(path);
  auto fresh = lease_index(path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(git_index_entrycount(fresh->get()), 0u);
  clear_index_cache();
}

}  // namespace
}  // namespace quaverlin::substrate
