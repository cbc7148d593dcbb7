#include "environment/file_history.hpp"

#include <gmock/gmock.h>

#include <sstream>

#include "environment/semantic_history.hpp"
#include "git_test.hpp"
#include "records/record.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class FileHistoryTest : public GitTest {};

// (line number, commit id, original line number) of each line of
// `git blame --porcelain`.
std::vector<std::tuple<std::uint32_t, std::string, std::uint32_t>> porcelain_blame(testing::RepoBuilder& repo,
                                                                                  const std::string& file) {
  std::vector<std::tuple<std::uint32_t, std::string, std::uint32_t>> out;
  std::istringstream in(repo.git({"blame", "--porcelain", "--", file}));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 41 || line[40] != ' ' || line.find_first_not_of("0123456789abcdef") != 40) continue;
    std::istringstream fields(line);
    std::string oid;
    std::uint32_t orig = 0, final_no = 0;
    fields >> oid >> orig >> final_no;
    out.emplace_back(final_no, oid, orig);
  }
  return out;
}

TEST_F(FileHistoryTest, BlameAgreesWithGitBlamePorcelain) {
  auto repo = make_repo();
  repo.commit_file("a.txt", "one\ntwo\nthree\n", "first");
  repo.commit_file("a.txt", "zero\none\ntwo changed\r\nthree\nlast", "second");
  auto r = open(repo);
  auto blame = blame_file_at_head(r.get(), "a.txt");
  ASSERT_TRUE(blame) << blame.error().display();
  std::vector<std::tuple<std::uint32_t, std::string, std::uint32_t>> ours;
  for (const auto& l : *blame) ours.emplace_back(l.line_no, l.oid, l.original_line_no);
  EXPECT_EQ(ours, porcelain_blame(repo, "a.txt"));
  ASSERT_EQ(blame->size(), 5u);
  EXPECT_EQ((*blame)[2].content, "two changed");
  EXPECT_EQ((*blame)[4].content, "last");
  EXPECT_EQ((*blame)[0].author_name, testing::kTestAuthorName);
  EXPECT_EQ((*blame)[0].short_oid, (*blame)[0].oid.substr(0, 7));
}

TEST_F(FileHistoryTest, BlameOfAnUncommittedFileFails) {
  auto repo = make_repo();
  repo.write("new.txt", "x\n");
  auto r = open(repo);
  auto blame = blame_file_at_head(r.get(), "new.txt");
  ASSERT_FALSE(blame);
  EXPECT_THAT(blame.error().text(), ::testing::StartsWith("Failed to blame 'new.txt': "));
}

TEST_F(FileHistoryTest, ReadsTextBinaryAndFailsOnFoldersAndLegacyEncodings) {
  auto repo = make_repo();
  repo.write("bin.dat", std::string("\x00\x01\x02", 3));
  repo.write("empty.txt", "");
  repo.write("latin1.txt", "caf\xe9\n");
  repo.write("dir/x.txt", "x\n");
  repo.commit("files");
  auto r = open(repo);
  auto bin = read_file_at_revision(r.get(), "HEAD", "bin.dat");
  ASSERT_TRUE(bin);
  EXPECT_EQ(records::to_json(*bin), R"({"is_binary":true,"text":null,"base64":"AAEC","size":3})");
  auto empty = read_file_at_revision(r.get(), "main", "empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_EQ(records::to_json(*empty), R"({"is_binary":false,"text":"","base64":null,"size":0})");
  auto latin = read_file_at_revision(r.get(), "HEAD", "latin1.txt");
  ASSERT_FALSE(latin);
  EXPECT_EQ(latin.error().text(), "File is not valid UTF-8");
  auto folder = read_file_at_revision(r.get(), "HEAD", "dir");
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().text(), ::testing::StartsWith("Failed to read blob: "));
  auto missing = read_file_at_revision(r.get(), "nope", "a");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), ::testing::StartsWith("Cannot resolve rev 'nope': "));
}

TEST_F(FileHistoryTest, ListsEveryFileOfACommitSorted) {
  auto repo = make_repo();
  repo.write("b/z.txt", "z\n");
  repo.write("a.txt", "a\n");
  auto oid = repo.commit("more");
  auto r = open(repo);
  auto files = list_files_at_commit(r.get(), oid);
  ASSERT_TRUE(files);
  EXPECT_THAT(*files, ElementsAre("README.md", "a.txt", "b/z.txt"));
  auto bad = list_files_at_commit(r.get(), "xyz");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), ::testing::StartsWith("Invalid OID 'xyz': "));
}

TEST_F(FileHistoryTest, PatchesHoldOnlyHunks) {
  auto repo = testing::RepoBuilder::init(dir("repo"));
  auto root = repo.commit_file("f.txt", "1\n2\n", "root");
  auto second = repo.commit_file("f.txt", "1\ntwo\n", "second");
  auto r = open(repo);
  auto added = get_commit_file_diff(r.get(), root, "f.txt");
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, "@@ -0,0 +1,2 @@\n+1\n+2\n");
  auto changed = get_commit_file_diff(r.get(), second, "f.txt");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, "@@ -1,2 +1,2 @@\n 1\n-2\n+two\n");
  auto untouched = get_commit_file_diff(r.get(), second, "other.txt");
  ASSERT_TRUE(untouched);
  EXPECT_EQ(*untouched, "");
  auto between = diff_file_between_refs(r.get(), root, "main", "f.txt", 0);
  ASSERT_TRUE(between);
  EXPECT_EQ(*between, "@@ -2 +2 @@\n-2\n+two\n");
  auto unresolved = diff_file_between_refs(r.get(), "nope", "main", "f.txt", 3);
  ASSERT_FALSE(unresolved);
  EXPECT_THAT(unresolved.error().text(), ::testing::StartsWith("Cannot resolve ref 'nope': "));
}

TEST_F(FileHistoryTest, SemanticDiffsTreatMissingSidesAsEmpty) {
  auto repo = testing::RepoBuilder::init(dir("repo"));
  auto root = repo.commit_file("src/lib.rs", "fn a() {}\n", "root");
  auto second = repo.commit_file("src/lib.rs", "fn a() {}\nfn b() {}\n", "second");
  auto path = repo.path().string();
  auto in_root = commit_file_semantic_diff_task(path, root, "src/lib.rs");
  ASSERT_TRUE(in_root);
  EXPECT_EQ(in_root->old_content, "");
  EXPECT_EQ(in_root->new_content, "fn a() {}\n");
  auto in_second = commit_file_semantic_diff_task(path, second, "src/lib.rs");
  ASSERT_TRUE(in_second);
  EXPECT_EQ(in_second->diff_mode, "semantic");
  EXPECT_EQ(in_second->additions, 1u);  // one line, as a line diff counts it
  auto refs = refs_semantic_diff_task(path, "missing-ref", "src/lib.rs", "main");
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->old_content, "");
  auto none = refs_semantic_diff_task(path, "nope", "src/none.rs", "nope2");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->aligned_lines.size() <= 1);
}

}  // namespace
}  // namespace quaverlin::environment::test
