/*
 * Runs the history commands on repositories made with the git program and checks the commits,
 * counts, labels and error texts they return. HistoryTest starts each test with three commits on
 * main, and the tests add branches, refs and merges before they read the history back. The large
 * test stands apart from that fixture and mostly takes git's own output as the expected value.
 */
#include "environment/history.hpp"

#include <gmock/gmock.h>

#include <map>
#include <sstream>

#include "environment/commands/history_commands.hpp"
#include "environment/commit_detail.hpp"
#include "environment/repo_refs.hpp"
#include "git_test.hpp"
#include "records/record.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::RepoBuilder;
namespace cmd = environment::commands;

// Keeps the page's order, so ElementsAre on the result checks the order of the walk too.
std::vector<std::string> oids(const CommitLogPage& page) {
  std::vector<std::string> out;
  for (const auto& c : page.commits) out.push_back(c.oid);
  return out;
}

class HistoryTest : public GitTest {
 protected:
  HistoryTest() {
    c1_ = repo_.rev("HEAD");
    c2_ = repo_.commit_file("src/a.txt", "a\n", "Add the Parser");
    c3_ = repo_.commit_file("src/b.txt", "b\n", "Second change");
  }
  // For calls that should succeed. Tests of failures call the command themselves to read its
  // error.
  CommitLogPage log(std::uint64_t offset = 0, std::uint64_t limit = 500, std::optional<std::string> branch = {},
                    std::optional<std::string> search = {}) {
    return cmd::git_commit_log(repo_.path().string(), offset, limit, branch, search).value();
  }
  // Built after GitTest's constructor has isolated git's configuration and before this class's
  // constructor body, which reads the first commit from it.
  RepoBuilder repo_ = make_repo();
  std::string c1_, c2_, c3_;
};

TEST_F(HistoryTest, PagesCountTheWholeWalk) {
  EXPECT_THAT(oids(log()), ElementsAre(c3_, c2_, c1_));
  // Skips c3_ and takes c2_. One commit is still left (1 + 1 < 3), so has_more is set, and the
  // count is that of the walk, not of the page.
  auto middle = log(1, 1);
  EXPECT_THAT(oids(middle), ElementsAre(c2_));
  EXPECT_EQ(middle.total_count, 3u);
  EXPECT_TRUE(middle.has_more);
  // An offset past the end gives an empty page rather than an error.
  auto beyond = log(5, 10);
  EXPECT_THAT(beyond.commits, IsEmpty());
  EXPECT_EQ(beyond.total_count, 3u);
  EXPECT_FALSE(beyond.has_more);
  // An empty page can still have more after it: 0 + 0 < 3.
  auto none = log(0, 0);
  EXPECT_THAT(none.commits, IsEmpty());
  EXPECT_TRUE(none.has_more);
}

TEST_F(HistoryTest, SearchesMessagesAuthorsAndIdPrefixes) {
  // Case is ignored: this finds "Add the Parser".
  EXPECT_THAT(oids(log(0, 500, {}, std::string("pARSER"))), ElementsAre(c2_));
  EXPECT_EQ(log(0, 500, {}, std::string("test author")).total_count, 3u);
  // Eight digits of the id are enough to find the commit.
  EXPECT_THAT(oids(log(0, 500, {}, c3_.substr(0, 8))), ElementsAre(c3_));
  EXPECT_EQ(log(0, 500, {}, std::string("")).total_count, 3u);
}

TEST_F(HistoryTest, LabelsCommitsAndHidesTheSystemsOwnBranches) {
  repo_.git({"update-ref", "refs/remotes/origin/main", c3_});
  repo_.git({"update-ref", "refs/remotes/origin/HEAD", c3_});
  // Tagged before the orphan checkout moves HEAD, so v1 names c3_.
  repo_.tag("v1");
  repo_.git({"checkout", "-q", "--orphan", "quaverlin/config"});
  std::string config = repo_.commit_file(".zorv/project.yaml", "version: 1\n", "Config");
  // Besides the config branch, this hides c2_ and its ancestor c1_, though main reaches both.
  repo_.git({"update-ref", "refs/heads/quaverlin/deleted/1/old", c2_});
  repo_.git({"update-ref", "refs/remotes/origin/quaverlin/config", config});
  repo_.git({"update-ref", "refs/remotes/upstream/quaverlin/config", config});
  repo_.checkout("main");

  auto page = log();
  EXPECT_THAT(oids(page), ElementsAre(c3_));  // c2 and c1 are reachable from the hidden refs
  EXPECT_THAT(page.commits[0].refs, ElementsAre("main", "origin/main", "tag: v1", "HEAD"));

  // Three refs name the config commit, but only upstream's gives a label: the quaverlin/ names are
  // hidden as local branches and under origin, not under another remote. The log above still
  // leaves the commit out.
  auto labels = collect_ref_labels(open(repo_).get());
  EXPECT_THAT(labels[config], ElementsAre("upstream/quaverlin/config"));

  std::vector<std::string> names;
  auto refs = cmd::git_list_refs(repo_.path().string()).value();
  for (const auto& r : refs) names.push_back(r.name);
  EXPECT_THAT(names, ElementsAre("main", "origin/main", "v1"));
  EXPECT_TRUE(refs[0].is_head);
  EXPECT_EQ(records::to_json(refs[2]), R"({"name":"v1","ref_type":"tag","oid":")" + c3_ + R"(","is_head":false})");

  // With a branch named, nothing is hidden.
  EXPECT_THAT(oids(log(0, 500, std::string("main"))), ElementsAre(c3_, c2_, c1_));
}

// The system's own records (a session's meta commit, a device marker) sit
// under refs of its own: they are nobody's history. "HEAD" names the
// worktree's branch even where origin's default branch is another one.
TEST_F(HistoryTest, ListsOnlyBranchesAndTagsAndTheBranchOfHead) {
  repo_.git({"checkout", "-q", "--orphan", "scratch"});
  // An orphan branch starts with the index of the branch left behind. Emptied, it lets the meta
  // commit hold meta.json alone.
  repo_.git({"rm", "-rfq", "."});
  const std::string meta = repo_.commit_file("meta.json", "{}\n", "session meta\n\nshort_sid: abc");
  repo_.git({"update-ref", "refs/quaverlin/sessions/abc/meta", meta});
  repo_.git({"update-ref", "refs/quaverlin/users/u/devices/d/known/abc", meta});
  repo_.checkout("main");
  // From here only refs under refs/quaverlin/ reach the meta commit. git won't delete the branch
  // checked out, hence main first, and -D is needed because scratch was never merged.
  repo_.git({"branch", "-D", "scratch"});
  // Side leaves main at c2_, so c3_ shows up in a log of "HEAD" only if origin's default branch
  // were taken for it.
  repo_.git({"checkout", "-q", "-b", "side", c2_});
  const std::string side = repo_.commit_file("side.txt", "s\n", "Side work");
  repo_.git({"update-ref", "refs/remotes/origin/HEAD", c3_});
  repo_.git({"update-ref", "refs/remotes/origin/main", c3_});

  // Neither side nor c3_ is an ancestor of the other, so their order is left open.
  EXPECT_THAT(oids(log()), ::testing::UnorderedElementsAre(side, c3_, c2_, c1_));
  EXPECT_THAT(oids(log(0, 500, std::string("HEAD"))), ElementsAre(side, c2_, c1_));
  EXPECT_THAT(oids(log(0, 500, std::string("HEAD"), std::string("side"))), ElementsAre(side));
}

// Pages come from git when it can run and from the library's walk when it
// can't: the same commits in the same order either way.
TEST_F(HistoryTest, PagesAreTheSameWithOrWithoutGit) {
  repo_.git({"checkout", "-q", "-b", "side", c2_});
  repo_.commit_file("side.txt", "s\n", "Side one");
  repo_.commit_file("side2.txt", "s\n", "Side two");
  repo_.checkout("main");
  repo_.commit_file("main.txt", "m\n", "Main moves on");
  repo_.git({"merge", "-q", "--no-ff", "-m", "Merge side", "side"});
  repo_.git({"checkout", "-q", "-b", "loose", c1_});
  repo_.commit_file("loose.txt", "l\n", "Loose work");
  repo_.checkout("main");
  // The tag names an object of its own that leads to side's tip. The merge reaches that commit
  // already, so the tag adds none to the count.
  repo_.annotated_tag("v2", "Release", "side");
  repo_.git({"update-ref", "refs/heads/quaverlin/deleted/1/old", c1_});
  std::vector<CommitLogPage> with_git;
  // The whole history, its first page, one from the middle, and two that start past the last of
  // the seven commits.
  for (auto [offset, limit] : {std::pair{0, 500}, {0, 3}, {2, 4}, {8, 5}, {20, 5}}) with_git.push_back(log(offset, limit));
  // Side has four commits: Side two, Side one, c2_ and c1_. This page holds the last three, c1_
  // included, as naming a branch hides nothing.
  auto branch_page = log(1, 3, std::string("side"));
  // Eight commits exist: the fixture's three, two on side, one more on main, the merge and the
  // loose one.
  EXPECT_EQ(with_git[0].total_count, 7u);  // c1 is hidden with its history

  // PATH now names a folder without a git program, so all that needs git, the pages to compare
  // with included, has to come before this line.
  testing::ScopedEnv no_git("PATH", dir("empty-path").string());
  std::size_t i = 0;
  for (auto [offset, limit] : {std::pair{0, 500}, {0, 3}, {2, 4}, {8, 5}, {20, 5}}) {
    auto without = log(offset, limit);
    SCOPED_TRACE(offset);
    EXPECT_EQ(oids(without), oids(with_git[i]));
    // Whole commits are compared, so labels and the other fields must agree as well as the ids.
    EXPECT_EQ(without.commits, with_git[i].commits);
    EXPECT_EQ(without.total_count, with_git[i].total_count);
    EXPECT_EQ(without.has_more, with_git[i].has_more);
    ++i;
  }
  auto branch_without = log(1, 3, std::string("side"));
  EXPECT_EQ(branch_without.commits, branch_page.commits);
  EXPECT_EQ(branch_without.total_count, branch_page.total_count);
}

TEST_F(HistoryTest, ResolvesNamesPreferringOriginsCopy) {
  // Origin's main is put behind the local one so that the two differ: the local branch would list
  // three commits.
  repo_.git({"update-ref", "refs/remotes/origin/main", c1_});
  EXPECT_THAT(oids(log(0, 500, std::string("main"))), ElementsAre(c1_));
  EXPECT_THAT(error_text(cmd::git_commit_log(repo_.path().string(), 0, 10, std::string("nowhere"), {})),
              StartsWith("Cannot resolve ref 'nowhere': "));
  repo_.branch("old", c1_);
  EXPECT_EQ(cmd::git_branch_ahead_behind(repo_.path().string(), "old", "old").value(), (BranchComparison{0, 0}));
  repo_.branch("newer", c3_);
  // The first number counts commits only the first name reaches, here c2_ and c3_; the second
  // counts those only the other reaches.
  EXPECT_EQ(cmd::git_branch_ahead_behind(repo_.path().string(), "newer", "old").value(), (BranchComparison{2, 0}));
  // origin's main (at the first commit) stands for "main".
  EXPECT_EQ(cmd::git_branch_ahead_behind(repo_.path().string(), "main", "newer").value(), (BranchComparison{0, 2}));
  // A full name is the ref it names: main here against origin's copy.
  EXPECT_EQ(cmd::git_branch_ahead_behind(repo_.path().string(), "refs/heads/main", "refs/remotes/origin/main").value(),
            (BranchComparison{2, 0}));
  EXPECT_THAT(error_text(cmd::git_branch_ahead_behind(repo_.path().string(), "old", "v-none")),
              StartsWith("Cannot resolve ref 'v-none': "));
}

TEST_F(HistoryTest, FileLogFollowsAPathOrAFolderWithoutRenames) {
  std::string c4 = repo_.commit_file("src/a.txt", "a2\n", "Edit a");
  repo_.git({"mv", "src/a.txt", "src/renamed.txt"});
  std::string c5 = repo_.commit("Rename a");
  // The path no longer exists at HEAD, yet its log is complete: c5 took it away, c4 edited it and
  // c2_ added it.
  auto file = cmd::git_file_log(repo_.path().string(), "src/a.txt", {}, {}).value();
  EXPECT_THAT(oids(file), ElementsAre(c5, c4, c2_));
  // Only the rename itself: the log doesn't go on under the old name.
  EXPECT_EQ(cmd::git_file_log(repo_.path().string(), "src/renamed.txt", {}, {}).value().total_count, 1u);
  // A folder's log takes in changes to the files below it, so c3_ comes in through src/b.txt,
  // while c1_ touched only README.md.
  EXPECT_THAT(oids(cmd::git_file_log(repo_.path().string(), "src", {}, {}).value()), ElementsAre(c5, c4, c3_, c2_));
}

TEST_F(HistoryTest, UnbornHeadsFailToLogButStillListRefs) {
  // HEAD names a branch that has no commit yet, so a log has nowhere to start, while a list of
  // refs is simply empty.
  auto fresh = RepoBuilder::init(dir("fresh"));
  EXPECT_THAT(error_text(cmd::git_commit_log(fresh.path().string(), {}, {}, {}, {})),
              StartsWith("Failed to push HEAD: "));
  EXPECT_THAT(error_text(cmd::git_file_log(fresh.path().string(), "a", {}, {})), StartsWith("Failed to push HEAD: "));
  EXPECT_THAT(cmd::git_list_refs(fresh.path().string()).value(), IsEmpty());
}

TEST_F(HistoryTest, DetailsListChangesAgainstTheFirstParent) {
  // The first commit has no parent, so its one-line README.md counts as added in full.
  auto root = cmd::git_commit_detail(repo_.path().string(), c1_).value();
  EXPECT_THAT(root.files, ElementsAre(CommitFileChange{"README.md", std::nullopt, "added", 1, 0, false}));
  repo_.git({"mv", "src/a.txt", "src/moved.txt"});
  // The length is given because the text holds NUL bytes and would otherwise end after "PNG".
  // Those bytes make the file binary, and its line counts stay zero.
  repo_.write("logo.png", std::string("\x89PNG\0\0\x01", 7));
  std::string moved = repo_.commit("Move and add a binary");
  auto detail = cmd::git_commit_detail(repo_.path().string(), moved).value();
  EXPECT_THAT(detail.files,
              ElementsAre(CommitFileChange{"logo.png", std::nullopt, "added", 0, 0, true},
                          CommitFileChange{"src/moved.txt", std::string("src/a.txt"), "renamed", 0, 0, false}));
  EXPECT_EQ(detail.parent_oids, std::vector<std::string>{c3_});
  EXPECT_EQ(detail.committer_email, std::string(testing::kTestAuthorEmail));
  EXPECT_THAT(error_text(cmd::git_commit_detail(repo_.path().string(), "not-hex")), StartsWith("Invalid OID 'not-hex': "));
  // Well formed, unlike "not-hex", so it gets past the parsing and fails at the lookup, with
  // another message.
  EXPECT_THAT(error_text(cmd::git_commit_detail(repo_.path().string(), std::string(40, 'a'))),
              StartsWith("Commit not found: "));
}

// A history of about 50,000 commits. One test, so that ctest, which runs
// every test in a process of its own, builds it once.
TEST(LargeHistoryTest, AgreesWithGitOnFiftyThousandCommits) {
  // This test has no GitTest fixture to do it, and it must come before the first git command.
  testing::isolate_git_configuration();
  testing::TempDir root;
  auto repo = RepoBuilder::init(root.path() / "large");
  std::string tip = testing::fast_import_history(repo.path(), "main", 50'000);
  repo.git({"checkout", "-q", "main"});
  repo.tag("v1", tip + "~100");
  repo.git({"checkout", "-q", "--orphan", "quaverlin/config"});
  // Clears the index but leaves the files on disk, so the config commit holds only its own file.
  // The checkout of main below needs -f to write over what stays behind untracked.
  repo.git({"rm", "-rq", "--cached", "."});
  repo.commit_file(".zorv/project.yaml", "version: 1\n", "Config");
  repo.git({"checkout", "-q", "-f", "main"});
  const std::string path = repo.path().string();

  {
    SCOPED_TRACE("commit log counts");
    // Starts close to the end, so the page holds what is left: a total of 50,012 would give 22
    // commits. The size check below relies on that rest being no more than the limit of 500.
    auto page = cmd::git_commit_log(path, 49'990, 500, {}, {}).value();
    std::string expected = repo.git({"rev-list", "--count", "--all", "--not", "refs/heads/quaverlin/config"});
    EXPECT_EQ(std::to_string(page.total_count) + "\n", expected);
    EXPECT_GT(page.total_count, 50'000u);
    EXPECT_EQ(page.commits.size(), page.total_count - 49'990);
    // A limit of 1 cuts the page, not the count, which still covers all of main.
    auto on_main = cmd::git_commit_log(path, 0, 1, std::string("main"), {}).value();
    EXPECT_EQ(std::to_string(on_main.total_count) + "\n", repo.git({"rev-list", "--count", "main"}));
    EXPECT_EQ(on_main.commits[0].oid, tip);
  }
  {
    SCOPED_TRACE("commit details against git's numstat");
    std::vector<std::string> samples = {tip, repo.rev("main~1"), repo.rev("main~4321")};
    // Each pattern picks the newest commit whose message matches. The "$" keeps a longer number
    // from matching, and the cut to 40 characters drops the newline after the id.
    for (const char* grep : {"Merge side work 500$", "Side work 1000 1$", "Change 97 of"}) {
      samples.push_back(repo.git({"log", "--all", "-1", "--format=%H", "--grep", grep}).substr(0, 40));
    }
    // Main's first commit, the case with no parent to compare with.
    samples.push_back(repo.git({"rev-list", "--max-parents=0", "main"}).substr(0, 40));
    for (const auto& oid : samples) {
      auto detail = cmd::git_commit_detail(path, oid).value();
      // Rebuilds git's numstat text, which has dashes in place of counts for a binary file.
      // Comparing it as one string checks the order of the files too.
      std::ostringstream ours;
      for (const auto& f : detail.files) {
        if (f.is_binary) {
          ours << "-\t-\t" << f.path << "\n";
        } else {
          ours << f.additions << "\t" << f.deletions << "\t" << f.path << "\n";
        }
      }
      // For a merge, git show would by default print a combined diff; the details compare with the
      // first parent, so git is asked for the same.
      EXPECT_EQ(ours.str(), repo.git({"show", "--numstat", "--format=", "--no-renames", "--diff-merges=first-parent", oid}))
          << oid;
    }
  }
  {
    SCOPED_TRACE("file log");
    std::string file = "src/dir03/file0003.txt";
    // Asks for five commits, while total_count covers the file's whole log.
    auto log = cmd::git_file_log(path, file, 0, 5).value();
    // The side branches of this history never touch the file, so git's
    // simplified history along first parents is the same set of commits.
    EXPECT_EQ(std::to_string(log.total_count) + "\n",
              repo.git({"rev-list", "--count", "--first-parent", "HEAD", "--", file}));
    EXPECT_EQ(log.commits.size(), 5u);
  }
}

}  // namespace
}  // namespace quaverlin::environment::test
