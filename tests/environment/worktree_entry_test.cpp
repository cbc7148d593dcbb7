// Writing one work-tree entry beside its place and renaming it in: names as
// long as a folder takes, and nothing of the write left behind.
#include "environment/worktree_entry.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>

#include "support/temp_dir.hpp"

namespace quaverlin::environment {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string cjk(std::size_t characters) {
  std::string name;
  for (std::size_t i = 0; i < characters; ++i) name += "\xe6\x96\x87";  // 3 bytes each in UTF-8
  return name;
}

TEST(WorktreeEntry, ANameAsLongAsAFolderTakesIsWrittenAndLeavesNothingBeside) {
  struct Case {
    std::string name;  // at most 255 bytes, the longest most file systems take
    WorktreeEntryKind kind;
  };
  const std::vector<Case> cases = {
      {std::string(255, 'a'), WorktreeEntryKind::file},
      {cjk(85), WorktreeEntryKind::executable},
      {std::string(240, 'l'), WorktreeEntryKind::symlink},
  };
  for (const auto& c : cases) {
    quaverlin::testing::TempDir dir;
    const std::string relative = "deep/" + c.name;
    for (const std::string content : {"first\n", "second\n"}) {  // made, then replaced
      auto written = replace_worktree_entry(dir.path(), relative, content, c.kind);
      ASSERT_TRUE(written) << c.name.size() << " bytes: " << written.error().text();
      auto read = read_worktree_entry(dir.path(), relative);
      ASSERT_TRUE(read && *read) << c.name.size() << " bytes";
      EXPECT_EQ(**read, content);
    }
    EXPECT_EQ(names_in(dir / "deep"), std::set<std::string>{c.name});
  }
}

}  // namespace
}  // namespace quaverlin::environment
