// The history viewer's patches against git's own: the hunks of a commit's
// file and of a file between two revisions (and the lines their semantic
// diffs count), and a moved file paired with its old path in the commit's
// file list, its patches and its semantic diffs.

#include <gtest/gtest.h>

#include "environment/commit_detail.hpp"
#include "environment/file_history.hpp"
#include "environment/semantic_history.hpp"
#include "git_test.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment::test {
namespace {

class CommitFileDiffTest : public GitTest {};

// The diff a history task answered for a file small enough to diff.
const semantic_diff::SemanticFileDiff& diff_of(const HistoryFileDiff& answer) {
  return std::get<semantic_diff::SemanticFileDiff>(answer);
}

// git's patch from the first hunk header on, read as the viewer reads text.
std::string git_hunks(testing::RepoBuilder& repo, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"diff", "--no-color", "--no-ext-diff"};
  all.insert(all.end(), args.begin(), args.end());
  const std::string patch = repo.git(all);
  const auto at = patch.find("\n@@ ");
  return at == std::string::npos ? std::string() : text::lossy_utf8(patch.substr(at + 1));
}

TEST_F(CommitFileDiffTest, HunksReadAsGitPrintsThem) {
  struct Case {
    const char* name;
    std::string before, after;
  };
  const Case cases[] = {
      {"changed last line, no newline either side", "a\nb", "a\nc"},
      {"newline taken from the last line", "a\nb\n", "a\nb"},
      {"newline given to the last line", "a\nb", "a\nb\n"},
      {"untouched last line without newline", "a\nb", "x\na\nb"},
      {"line not in UTF-8", "one\ntw\xe9\nthree\n", "one\ntwo\nthree\n"},
      {"byte not in UTF-8 changed", "one\ntw\xe9\nthree\n", "one\ntw\xe8\nthree\n"},
  };
  auto repo = make_repo();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = repo.commit_file("f.txt", c.before, "before");
    const auto after = repo.commit_file("f.txt", c.after, "after");
    auto r = open(repo);
    auto ours = get_commit_file_diff(r.get(), after, "f.txt");
    ASSERT_TRUE(ours) << ours.error().display();
    EXPECT_EQ(*ours, git_hunks(repo, {before, after, "--", "f.txt"}));
    auto between = diff_file_between_refs(r.get(), before, after, "f.txt", 1);
    ASSERT_TRUE(between) << between.error().display();
    EXPECT_EQ(*between, git_hunks(repo, {"-U1", before, after, "--", "f.txt"}));
    // The semantic diffs count the lines git counts, bytes compared as
    // they are.
    const std::string git_counts = repo.git({"diff", "--numstat", before, after, "--", "f.txt"});
    auto in_commit = commit_file_semantic_diff_task(repo.path().string(), after, "f.txt");
    ASSERT_TRUE(in_commit) << in_commit.error().display();
    const auto& commit_diff = diff_of(*in_commit);
    EXPECT_EQ(std::to_string(commit_diff.additions) + "\t" + std::to_string(commit_diff.deletions) + "\tf.txt\n",
              git_counts);
    auto refs = refs_semantic_diff_task(repo.path().string(), before, "f.txt", after);
    ASSERT_TRUE(refs) << refs.error().display();
    const auto& refs_diff = diff_of(*refs);
    EXPECT_EQ(std::to_string(refs_diff.additions) + "\t" + std::to_string(refs_diff.deletions) + "\tf.txt\n", git_counts);
  }
  // The first case spelled out.
  repo.commit_file("g.txt", "a\nb", "before");
  const auto after = repo.commit_file("g.txt", "a\nc", "after");
  auto r = open(repo);
  EXPECT_EQ(*get_commit_file_diff(r.get(), after, "g.txt"),
            "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n");
}

TEST_F(CommitFileDiffTest, AMovedFileIsPairedWithItsOldPath) {
  auto repo = make_repo();
  const std::string lines = "1\n2\n3\n4\n5\n6\n7\n8\n";
  repo.commit_file("old/name.txt", lines, "add");
  repo.remove("old/name.txt");
  repo.write("new/name.txt", "1\n2\n3\nfour\n5\n6\n7\n8\n");
  const auto moved = repo.commit("move");
  auto r = open(repo);

  auto detail = get_commit_detail(r.get(), moved);
  ASSERT_TRUE(detail) << detail.error().display();
  ASSERT_EQ(detail->files.size(), 1u);
  EXPECT_EQ(detail->files[0],
            (CommitFileChange{"new/name.txt", std::string("old/name.txt"), "renamed", 1, 1, false}));

  auto patch = get_commit_file_diff(r.get(), moved, "new/name.txt");
  ASSERT_TRUE(patch) << patch.error().display();
  EXPECT_EQ(*patch, git_hunks(repo, {"-M", moved + "^", moved}));
  EXPECT_EQ(*patch, "@@ -1,7 +1,7 @@\n 1\n 2\n 3\n-4\n+four\n 5\n 6\n 7\n");
}

// Between two revisions as in one commit: a move is paired where git pairs
// it, and each view of the moved file reads its old side from the old path.
TEST_F(CommitFileDiffTest, AMoveBetweenRevisionsIsPairedInEveryView) {
  auto repo = make_repo();
  const std::string old_text = "1\n2\n3\n4\n5\n6\n7\n8\n";
  repo.write("gone.txt", "a\nb\nc\nd\n");
  const auto base = repo.commit_file("old/name.txt", old_text, "add");
  repo.remove("old/name.txt").remove("gone.txt");
  // Too unlike the file gone for git to pair them.
  repo.write("new/name.txt", "1\n2\n3\nfour\n5\n6\n7\n8\n").write("unlike.txt", "a\nx\ny\nz\n");
  repo.commit("move");
  const auto head = repo.commit_file("later.txt", "x\n", "later");
  ASSERT_EQ(repo.git({"diff", "-M", "--name-status", base, head}),
            "D\tgone.txt\nA\tlater.txt\nR073\told/name.txt\tnew/name.txt\nA\tunlike.txt\n");
  auto r = open(repo);

  struct Case {
    const char* path;
    std::vector<std::string> git_paths;  // what git's patch of the file names
    std::string old_side;
  };
  const Case cases[] = {
      {"new/name.txt", {"old/name.txt", "new/name.txt"}, old_text},
      {"unlike.txt", {"unlike.txt"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto patch = diff_file_between_refs(r.get(), base, head, c.path, 1);
    ASSERT_TRUE(patch) << patch.error().display();
    std::vector<std::string> args = {"-M", "-U1", base, head, "--"};
    args.insert(args.end(), c.git_paths.begin(), c.git_paths.end());
    EXPECT_EQ(*patch, git_hunks(repo, args));
    auto semantic = refs_semantic_diff_task(repo.path().string(), base, c.path, head);
    ASSERT_TRUE(semantic) << semantic.error().display();
    EXPECT_EQ(diff_of(*semantic).old_content, c.old_side);
    auto in_commit = commit_file_semantic_diff_task(repo.path().string(), head + "^", c.path);
    ASSERT_TRUE(in_commit) << in_commit.error().display();
    EXPECT_EQ(diff_of(*in_commit).old_content, c.old_side);
  }
}

}  // namespace
}  // namespace quaverlin::environment::test
