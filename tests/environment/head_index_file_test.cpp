#include "environment/head_index_file.hpp"

#include <gmock/gmock.h>

#include "git_test.hpp"

namespace quaverlin::environment::test {
namespace {

using IndexFileTest = GitTest;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

std::vector<std::string> paths_in(std::string_view bytes) {
  std::vector<std::string> out;
  EXPECT_TRUE(for_each_index_file_entry(bytes, [&](const IndexFileEntry& entry) { out.emplace_back(entry.path); }));
  return out;
}

// Read against what git itself says of the same index: its paths, then the
// tree of its cache, which an entry added with intent (version 3, with
// extended flags) drops.
TEST_F(IndexFileTest, ReadsTheEntriesAndTheCachedTreeGitWrote) {
  auto builder = make_repo();
  builder.write("src/a/one.c", "one\n").write(std::string("long/") + std::string(200, 'n') + ".c", "long\n");
  builder.commit("files");
  const std::string index = read_text(builder.path() / ".git/index");
  EXPECT_EQ(lines_of(builder.git({"ls-files"})), paths_in(index));
  const auto root = cached_root_tree(index);
  ASSERT_TRUE(root);
  EXPECT_EQ(hex(*root), builder.rev("HEAD^{tree}"));

  builder.write("later.c", "later\n");
  builder.git({"add", "-N", "later.c"});
  const std::string extended = read_text(builder.path() / ".git/index");
  EXPECT_EQ(lines_of(builder.git({"ls-files"})), paths_in(extended));
  EXPECT_FALSE(cached_root_tree(extended));
  EXPECT_FALSE(cached_root_tree("DIRC not an index"));
}

}  // namespace
}  // namespace quaverlin::environment::test
