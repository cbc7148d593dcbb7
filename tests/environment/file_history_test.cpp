/*
 * Checks blame, file reads, file listings and diffs of committed files against the output of the
 * git command line, or against exact strings where the answer's form matters. Each test builds a
 * throwaway repository and then queries it, some calls taking an open handle and the semantic diff
 * tasks taking the repository's folder as a string. Two helpers reduce git's own output to the
 * shape being compared: one parses porcelain blame, the other cuts a patch's headers. Since a
 * semantic diff answers with either a diff or a pair of sizes, tests check that a result succeeded
 * before looking inside it.
 */
#include "environment/file_history.hpp"

#include <gmock/gmock.h>

#include <sstream>
#include <variant>

#include <fmt/format.h>

#include "environment/semantic_history.hpp"
#include "files/read_regular_file.hpp"
#include "git_test.hpp"
#include "json/write.hpp"
#include "records/record.hpp"
#include "semantic_diff/too_large_diff.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class FileHistoryTest : public GitTest {};

// The diff a history task answered for a file small enough to diff.
const semantic_diff::SemanticFileDiff& diff_of(const HistoryFileDiff& answer) {
  // Throws std::bad_variant_access when the answer holds sizes instead of a diff. The reference
  // points into the argument, so the answer must outlive its use.
  return std::get<semantic_diff::SemanticFileDiff>(answer);
}

// (line number, commit id, original line number) of each line of
// `git blame --porcelain`.
std::vector<std::tuple<std::uint32_t, std::string, std::uint32_t>> porcelain_blame(testing::RepoBuilder& repo,
                                                                                  const std::string& file) {
  std::vector<std::tuple<std::uint32_t, std::string, std::uint32_t>> out;
  std::istringstream in(repo.git({"blame", "--porcelain", "--", file}));
  std::string line;
  while (std::getline(in, line)) {
    // Keeps only header lines: 40 hex digits, then a space at index 40. The size test comes first
    // so that line[40] is in range. File content cannot pass for a header, because porcelain
    // output puts a tab before it.
    if (line.size() < 41 || line[40] != ' ' || line.find_first_not_of("0123456789abcdef") != 40) continue;
    std::istringstream fields(line);
    std::string oid;
    std::uint32_t orig = 0, final_no = 0;
    // Git prints the original line number before the final one, while the tuple starts with the
    // final one. A fourth field, the group's line count, appears on some headers and is left
    // unread.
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
  // Written but not committed, so the file exists in the work tree while HEAD has no such path to
  // blame.
  repo.write("new.txt", "x\n");
  auto r = open(repo);
  auto blame = blame_file_at_head(r.get(), "new.txt");
  ASSERT_FALSE(blame);
  EXPECT_THAT(blame.error().text(), ::testing::StartsWith("Failed to blame 'new.txt': "));
}

TEST_F(FileHistoryTest, ReadsTextBinaryAndFailsOnFoldersAndLegacyEncodings) {
  auto repo = make_repo();
  // The length is given because the bytes start with a NUL; built from the bare literal, the
  // string would be empty. These three bytes are the "AAEC" expected below.
  repo.write("bin.dat", std::string("\x00\x01\x02", 3));
  repo.write("empty.txt", "");
  // 0xE9 opens a three-byte UTF-8 sequence, but a newline follows it. With no NUL byte in the
  // file, the expected answer is an error and not a binary result.
  repo.write("latin1.txt", "caf\xe9\n");
  repo.write("dir/x.txt", "x\n");
  repo.commit("files");
  auto r = open(repo);
  auto bin = read_file_at_revision(r.get(), "HEAD", "bin.dat");
  ASSERT_TRUE(bin);
  EXPECT_EQ(records::to_json(*bin), R"({"is_binary":true,"text":null,"base64":"AAEC","size":3})");
  auto empty = read_file_at_revision(r.get(), "main", "empty.txt");
  ASSERT_TRUE(empty);
  // An empty file counts as text: "text" is an empty string and not null, which is what a binary
  // file gets.
  EXPECT_EQ(records::to_json(*empty), R"({"is_binary":false,"text":"","base64":null,"size":0})");
  auto latin = read_file_at_revision(r.get(), "HEAD", "latin1.txt");
  ASSERT_FALSE(latin);
  EXPECT_EQ(latin.error().text(), "File is not valid UTF-8");
  // The revision and the path both resolve, but to a tree, so the failure comes from the blob step
  // and carries a different message than an unknown revision does.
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
  // The order is by byte value, so the capital R of README.md sorts before the lowercase names.
  // Files in folders are listed by full path, with no entry for the folder itself.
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
  // A path the commit did not touch gives an empty patch and no error, unlike a comparison of two
  // revisions, which answers not_found for a path in neither.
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

// git's change of a file between revisions from its first hunk or its
// binary notice on (its headers left out), as the viewer reads text.
std::string git_change(testing::RepoBuilder& repo, const std::vector<std::string>& args) {
  // These options keep colours or an external diff tool set in a user's configuration from
  // changing the text compared.
  std::vector<std::string> all = {"diff", "--no-color", "--no-ext-diff"};
  all.insert(all.end(), args.begin(), args.end());
  const std::string patch = repo.git(all);
  // The leading newline ties the match to the start of a line, and at + 1 then drops it. Lines
  // inside a hunk carry a prefix character, so file content cannot match either pattern.
  for (const char* start : {"\n@@ ", "\nBinary files "}) {
    if (const auto at = patch.find(start); at != std::string::npos) return text::lossy_utf8(patch.substr(at + 1));
  }
  return {};
}

TEST_F(FileHistoryTest, TwoRevisionsComparedAsGitComparesThem) {
  auto repo = testing::RepoBuilder::init(dir("repo"));
  // The length of 16 keeps the NUL bytes in the string; they are what makes git treat the file as
  // binary.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  repo.write("src/lib.rs", "fn a() {}\n").write("img.png", png);
  repo.write(".gitattributes", "*.lock -diff\n").write("deps.lock", "a\n");
  const auto root = repo.commit("root");
  repo.write("src/lib.rs", "fn a() {}\nfn b() {}\n").write("img.png", png + std::string("\0x", 2));
  repo.write("deps.lock", "b\n").write("new.rs", "fn n() {}\n");
  const auto second = repo.commit("second");
  auto r = open(repo);
  const auto path = repo.path().string();

  enum class Expect { like_git, binary, not_found, unresolved };
  struct Case {
    const char* name;
    std::string base, path;
    Expect expect;
  };
  const Case cases[] = {
      {"a changed file", root, "src/lib.rs", Expect::like_git},
      {"a file new in the second", root, "new.rs", Expect::like_git},
      {"binary bytes", root, "img.png", Expect::binary},
      {"an attribute that has git diff it as binary", root, "deps.lock", Expect::binary},
      {"a path in neither", root, "nope.txt", Expect::not_found},
      {"a revision that names no commit (a deleted branch)", "gone-branch", "src/lib.rs", Expect::unresolved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto unified = diff_file_between_refs(r.get(), c.base, second, c.path, 3);
    // The argument order differs from the call above: here the file comes before the second
    // revision. All four are strings, so a swap would still compile.
    auto semantic = refs_semantic_diff_task(path, c.base, c.path, second);
    switch (c.expect) {
      case Expect::like_git: {
        ASSERT_TRUE(unified) << unified.error().display();
        EXPECT_EQ(*unified, git_change(repo, {c.base, second, "--", c.path}));
        ASSERT_TRUE(semantic) << semantic.error().display();
        // ls-tree prints nothing when the base lacks the file, as with new.rs. The old side is
        // then expected to be empty, and git show, which would fail on that path, is not run.
        const std::string listed = repo.git({"ls-tree", "--name-only", c.base, "--", c.path});
        EXPECT_EQ(diff_of(*semantic).old_content, listed.empty() ? "" : repo.git({"show", c.base + ":" + c.path}));
        break;
      }
      case Expect::binary:
        ASSERT_TRUE(unified) << unified.error().display();
        EXPECT_EQ(*unified, git_change(repo, {c.base, second, "--", c.path}));
        // Spelled out as well, because the comparison with git alone would also hold if both sides
        // were empty.
        EXPECT_EQ(*unified, "Binary files a/" + c.path + " and b/" + c.path + " differ\n");
        EXPECT_EQ(error_text(semantic), c.path + " is a binary file");
        break;
      case Expect::not_found:
        EXPECT_EQ(unified ? "<no error>" : unified.error().code_name(), "not_found");
        EXPECT_EQ(semantic ? "<no error>" : semantic.error().code_name(), "not_found");
        break;
      case Expect::unresolved:
        EXPECT_THAT(error_text(unified), ::testing::StartsWith("Cannot resolve ref 'gone-branch': "));
        EXPECT_THAT(error_text(semantic), ::testing::StartsWith("Cannot resolve ref 'gone-branch': "));
        break;
    }
  }
  // A root commit is compared with nothing: every line is new.
  auto in_root = commit_file_semantic_diff_task(path, root, "src/lib.rs");
  ASSERT_TRUE(in_root) << in_root.error().display();
  EXPECT_EQ(diff_of(*in_root).old_content, "");
  EXPECT_EQ(diff_of(*in_root).new_content, "fn a() {}\n");
  auto in_second = commit_file_semantic_diff_task(path, second, "src/lib.rs");
  ASSERT_TRUE(in_second) << in_second.error().display();
  EXPECT_EQ(diff_of(*in_second).diff_mode, "semantic");
  EXPECT_EQ(diff_of(*in_second).additions, 1u);  // one line, as a line diff counts it
}

// A file past the largest one sent is refused from its blob's header: a
// blob that packs small can inflate to gigabytes.
TEST_F(FileHistoryTest, AFileLargerThanIsSentIsRefusedBeforeItIsRead) {
  auto repo = make_repo();
  repo.write("huge.dat", "");
  // One byte past the limit, the smallest size that must be refused.
  std::filesystem::resize_file(repo.path() / "huge.dat", files::kLargestFileSent + 1);  // sparse: quick to make
  const auto added = repo.commit("huge");
  auto r = open(repo);
  EXPECT_THAT(error_text(read_file_at_revision(r.get(), "HEAD", "huge.dat")), ::testing::HasSubstr("larger than"));
  EXPECT_THAT(error_text(refs_semantic_diff_task(repo.path().string(), added + "^", "huge.dat", added)),
              ::testing::HasSubstr("larger than"));
}

// A text file too large to diff for the window is answered with both
// sides' sizes, measured from the blobs' headers (0 where the file is not),
// in a commit and between two revisions; no diff is built. The commands
// write that answer as the Changes pane's.
TEST_F(FileHistoryTest, AFileTooLargeToDiffIsAnsweredWithItsSizes) {
  auto repo = make_repo();
  std::string rows;
  // Stops at the first row that takes the text past the limit, so the file is too large by less
  // than one row.
  for (std::size_t n = 0; rows.size() <= semantic_diff::kLargestDiffedSide; ++n) rows += fmt::format("row {}\n", n);
  const auto added = repo.commit_file("big.txt", rows, "add big");
  // Turning "row 0" into "row zero" adds three bytes, so the two sides differ in size and an
  // answer with them swapped would fail.
  const auto changed = repo.commit_file("big.txt", "row zero\n" + rows.substr(rows.find('\n') + 1), "change big");
  const auto path = repo.path().string();
  const auto size_at = [&](const std::string& rev) {
    // cat-file ends its output with a newline, where stoull stops reading.
    return std::stoull(repo.git({"cat-file", "-s", rev + ":big.txt"}));
  };
  struct Case {
    const char* name;
    Result<HistoryFileDiff> answer;
    std::uint64_t old_size, new_size;
  };
  // The answers are computed while this array is built, before the loop; a failed one is reported
  // only when its case is reached.
  const Case cases[] = {
      {"a commit that changes it", commit_file_semantic_diff_task(path, changed, "big.txt"), size_at(added),
       size_at(changed)},
      {"the commit that adds it", commit_file_semantic_diff_task(path, added, "big.txt"), 0, size_at(added)},
      {"between two revisions", refs_semantic_diff_task(path, added, "big.txt", changed), size_at(added),
       size_at(changed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.answer) << c.answer.error().display();
    const auto* sizes = std::get_if<SidesTooLarge>(&*c.answer);
    ASSERT_NE(sizes, nullptr) << "a diff was built";
    EXPECT_EQ(sizes->old_size, c.old_size);
    EXPECT_EQ(sizes->new_size, c.new_size);
    // The whole JSON text is compared, so key names and their order are fixed too. The doubled
    // braces are fmt's escape for literal ones.
    EXPECT_EQ(json::to_string(to_json(*c.answer, "big.txt")),
              fmt::format(R"({{"isTooLarge":true,"filePath":"big.txt","oldSize":{},"newSize":{},"sizeLimit":{}}})",
                          c.old_size, c.new_size, semantic_diff::kLargestDiffedSide));
  }
}

}  // namespace
}  // namespace quaverlin::environment::test
