#include "environment/head_index_file.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <map>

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

// Times dropped in the bytes, as the library would drop them: git reads the
// index (its checksum holds), the picked entry has neither times nor size,
// and the others keep theirs.
TEST_F(IndexFileTest, DroppedTimesLeaveAnIndexGitReads) {
  auto builder = make_repo();
  builder.write("keep.c", "kept here\n").write("drop.c", "drop\n");
  builder.commit("files");
  builder.write("later.c", "later\n");
  builder.git({"add", "-N", "later.c"});
  const std::filesystem::path index_path = builder.path() / ".git/index";
  std::string bytes = read_text(index_path);
  const std::string before = builder.git({"ls-files", "--debug"});
  ASSERT_TRUE(drop_entry_times(bytes, [](const git_index_entry& entry) { return entry.file_size == 5; }));
  {
    std::ofstream out(index_path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // Per path, what git tells of its times and size.
  auto stats = [](const std::string& debug) {
    std::map<std::string, std::string> out;
    std::string path;
    for (const auto& line : lines_of(debug)) {
      if (!line.starts_with("  ")) {
        path = line;
      } else if (line.starts_with("  ctime") || line.starts_with("  mtime") || line.starts_with("  size")) {
        out[path] += line.substr(0, line.find("\tflags")) + ";";
      }
    }
    return out;
  };
  const auto was = stats(before), now = stats(builder.git({"ls-files", "--debug"}));
  ASSERT_EQ(now.size(), was.size());
  EXPECT_EQ(now.at("drop.c"), "  ctime: 0:0;  mtime: 0:0;  size: 0;");
  EXPECT_EQ(now.at("keep.c"), was.at("keep.c"));
  EXPECT_EQ(now.at("later.c"), was.at("later.c"));
  std::string not_an_index = "DIRC not an index at all, long enough to be read";
  EXPECT_FALSE(drop_entry_times(not_an_index, [](const git_index_entry&) { return true; }));
}

}  // namespace
}  // namespace quaverlin::environment::test
