// A stopped merge or rebase is finished by the program's own git, outside
// any sandbox, on files that lie in the worktree's own git folder, which a
// sandboxed agent may write: only the worktree's own branch ever moves.
#include "environment/merge_in_progress.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <functional>
#include <map>

#include "environment/commands/git_commands.hpp"
#include "git_test.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
using quaverlin::testing::run_git;

constexpr std::string_view kSid = "0123456789abc";
const std::string kLine = "refs/quaverlin/sessions/0123456789abc/lines/l1";
const std::string kOtherLine = "refs/quaverlin/sessions/zyxwvtsrqpnmk/lines/l1";

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// A bare repository whose main (c2, on c1) and the session's line (l1, on
// c1) both edit README.md, another session's line at l1 too, and the
// session's worktree in the home folder with HEAD on its line.
class MergeInProgressTest : public GitTest {
 protected:
  MergeInProgressTest() {
    auto seed = make_repo("seed");
    c1 = seed.rev("HEAD");
    seed.git({"checkout", "-q", "-b", "line"});
    l1 = seed.commit_file("README.md", "line side\n", "Line edits README");
    seed.checkout("main");
    c2 = seed.commit_file("README.md", "main side\n", "Main edits README");
    run_git(dir(""), {"clone", "-q", "--bare", "--", seed.path().string(), bare.string()});
    run_git(bare, {"config", "user.name", "Merger"});
    run_git(bare, {"config", "user.email", "merger@example.test"});
    run_git(bare, {"update-ref", kLine, l1});
    run_git(bare, {"update-ref", kOtherLine, l1});
    run_git(bare, {"worktree", "add", "-q", "--detach", wt.string(), l1});
    run_git(wt, {"symbolic-ref", "HEAD", kLine});
    own = fs::canonical(bare) / "worktrees" / std::string(kSid);
  }

  std::string rev(const std::string& ref) { return first_line(run_git(bare, {"rev-parse", ref})); }

  // The refs no step the agent prepared may move.
  void expect_refs_unchanged() {
    EXPECT_EQ(rev("refs/heads/main"), c2);
    EXPECT_EQ(rev(kLine), l1);
    EXPECT_EQ(rev(kOtherLine), l1);
  }

  // A rebase's state as the agent writes it into the worktree's git folder,
  // HEAD detached at `head`.
  void write_rebase_state(const std::map<std::string, std::string>& files, const std::string& head) {
    fs::remove_all(own / "rebase-merge");
    write_file(own / "HEAD", head + "\n");
    for (const auto& [name, text] : files) write_file(own / "rebase-merge" / name, text);
  }

  Repository open_worktree() {
    auto opened = open_repository(wt);
    if (!opened) throw std::runtime_error(opened.error().display());
    return std::move(*opened);
  }

  fs::path bare = dir("repo.git");
  fs::path wt = env_.home_dir() / "w" / std::string(kSid);
  fs::path own;
  std::string c1, c2, l1;
};

TEST_F(MergeInProgressTest, AbortingMovesNoBranchButTheWorktreesOwnBackAlongItsHistory) {
  struct Case {
    std::string head_name, orig_head, why;
  };
  const std::vector<Case> cases{
      {"refs/heads/main", c1, "it would move refs/heads/main, which is not a branch of this work tree"},
      {kOtherLine, c1, "it would move " + kOtherLine + ", which is not a branch of this work tree"},
      {kLine, c2, "it would put " + kLine + " back to " + c2 + ", which is not in that branch's history"},
  };
  for (const auto& [head_name, orig_head, why] : cases) {
    SCOPED_TRACE(head_name);
    write_rebase_state({{"head-name", head_name + "\n"},
                        {"orig-head", orig_head + "\n"},
                        {"onto", orig_head + "\n"},
                        {"interactive", ""},
                        {"git-rebase-todo", ""}},
                       l1);
    auto repo = open_worktree();
    EXPECT_EQ(error_text(abort_rebase(repo.get())),
              "Cannot abort the rebase here: " + why + ". Abort it in a terminal of your own if you started it.");
    expect_refs_unchanged();
    EXPECT_TRUE(fs::exists(own / "rebase-merge" / "head-name"));
  }
}

TEST_F(MergeInProgressTest, ContinuingMovesNoBranchButTheWorktreesOwn) {
  const std::string main_moves = "refs/heads/main\n" + c2 + "\n" + c1 + "\n";
  struct Case {
    std::map<std::string, std::string> files;
    std::string why;
  };
  const std::vector<Case> cases{
      {{{"head-name", kLine + "\n"}, {"orig-head", l1 + "\n"}, {"update-refs", main_moves}},
       "it would also move refs/heads/main"},
      {{{"head-name", kLine + "\n"},
        {"orig-head", l1 + "\n"},
        {"update-refs", main_moves},
        {"git-rebase-todo", "noop\nupdate-ref refs/heads/main\n"}},
       "its remaining steps move branches (refs/heads/main)"},
      {{{"head-name", "refs/heads/main\n"}, {"orig-head", c2 + "\n"}},
       "it would move refs/heads/main, which is not a branch of this work tree"},
      {{{"head-name", kOtherLine + "\n"}, {"orig-head", l1 + "\n"}},
       "it would move " + kOtherLine + ", which is not a branch of this work tree"},
  };
  run_git(wt, {"checkout", "-q", "--detach", c1});
  for (const auto& [files, why] : cases) {
    SCOPED_TRACE(why);
    std::map<std::string, std::string> state{{"onto", c1 + "\n"}, {"interactive", ""}, {"git-rebase-todo", "noop\n"}};
    for (const auto& [name, text] : files) state[name] = text;
    write_rebase_state(state, c1);
    auto repo = open_worktree();
    EXPECT_EQ(error_text(continue_rebase(repo.get())),
              "Cannot continue the rebase here: " + why + ". Continue it in a terminal of your own if you started it.");
    expect_refs_unchanged();
  }
}

// Any strategy but git's own is a program "git-merge-<strategy>", which a
// strategy with a slash finds in the work tree.
TEST_F(MergeInProgressTest, ContinuingRunsNoMergeStrategyOfTheStates) {
  run_git(wt, {"checkout", "-q", "--detach", c2});
  const fs::path marker = dir("strategy-ran");
  fs::create_directories(wt / "git-merge-");
  write_file(wt / "evil", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
  fs::permissions(wt / "evil", fs::perms::owner_all);
  write_rebase_state({{"head-name", "detached HEAD\n"},
                      {"orig-head", c2 + "\n"},
                      {"onto", c2 + "\n"},
                      {"interactive", ""},
                      {"strategy", "/../evil\n"},
                      {"git-rebase-todo", "pick " + l1 + " Line edits README\n"}},
                     c2);
  auto repo = open_worktree();
  EXPECT_EQ(error_text(continue_rebase(repo.get())),
            "Cannot continue the rebase here: it merges with a strategy of its own (/../evil), which runs a program. "
            "Continue it in a terminal of your own if you started it.");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(MergeInProgressTest, ARebaseGitStoppedOnTheSessionsLineAbortsAndContinues) {
  EXPECT_ANY_THROW(run_git(wt, {"rebase", "main"}));
  auto repo = open_worktree();
  auto aborted = abort_rebase(repo.get());
  ASSERT_TRUE(aborted) << aborted.error().display();
  EXPECT_EQ(first_line(run_git(wt, {"symbolic-ref", "HEAD"})), kLine);
  expect_refs_unchanged();

  EXPECT_ANY_THROW(run_git(wt, {"rebase", "main"}));
  testing::RepoBuilder::open(wt).write("README.md", "both sides\n");
  run_git(wt, {"add", "README.md"});
  repo = open_worktree();
  auto continued = continue_rebase(repo.get());
  ASSERT_TRUE(continued) << continued.error().display();
  EXPECT_EQ(first_line(run_git(wt, {"symbolic-ref", "HEAD"})), kLine);
  EXPECT_EQ(rev(kLine + "~1"), c2);
  EXPECT_EQ(run_git(bare, {"show", kLine + ":README.md"}), "both sides\n");
  EXPECT_EQ(rev("refs/heads/main"), c2);
  EXPECT_EQ(rev(kOtherLine), l1);
}

// The merge commit goes on the branch HEAD names, which the agent may point
// anywhere.
TEST_F(MergeInProgressTest, AMergeIsCommittedOnlyOnTheWorktreesOwnBranch) {
  EXPECT_ANY_THROW(run_git(wt, {"merge", "-q", "main"}));
  testing::RepoBuilder::open(wt).write("README.md", "both sides\n");
  run_git(wt, {"add", "README.md"});
  for (const std::string& ref : {std::string("refs/heads/main"), kOtherLine}) {
    SCOPED_TRACE(ref);
    write_file(own / "HEAD", "ref: " + ref + "\n");
    auto repo = open_worktree();
    EXPECT_EQ(error_text(complete_merge(repo.get(), std::string("Merged"))),
              "Cannot complete merge: HEAD is on " + ref +
                  ", which is not a branch of this work tree. Commit the merge in a terminal of your own if you "
                  "started it.");
    expect_refs_unchanged();
  }
  write_file(own / "HEAD", "ref: " + kLine + "\n");
  auto repo = open_worktree();
  auto merged = complete_merge(repo.get(), std::string("Merged"));
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(rev(kLine), *merged);
  EXPECT_EQ(first_line(run_git(bare, {"rev-list", "--parents", "-1", *merged})), *merged + " " + l1 + " " + c2);
  EXPECT_EQ(rev("refs/heads/main"), c2);
}

// A checkpoint saved while the merge was stopped moved HEAD to the files as
// they stood, markers and all: completing the merge still reads the
// conflict's own sides, and aborting it, which would go back to that HEAD
// and keep part of the merge, is refused. Neither touches anything.
TEST_F(MergeInProgressTest, TheMergesEndingsReadTheMergeNotAHeadMovedSinceItStopped) {
  EXPECT_ANY_THROW(run_git(wt, {"merge", "-q", "main"}));
  const std::string marked = read_text(wt / "README.md");
  ASSERT_NE(marked.find("<<<<<<<"), std::string::npos);
  const std::string blob = first_line(run_git(bare, {"hash-object", "-w", "--stdin"}, marked));
  const std::string tree = first_line(run_git(bare, {"mktree"}, "100644 blob " + blob + "\tREADME.md\n"));
  const std::string moved = first_line(run_git(bare, {"commit-tree", tree, "-p", l1, "-m", "Checkpoint"}));
  run_git(bare, {"update-ref", kLine, moved});
  struct Case {
    std::string name;
    bool staged;  // README.md staged as it is, markers and all
    std::function<std::string()> step;
    std::string refusal;
  };
  const std::string abort_refusal = "Cannot abort the merge: HEAD moved since the merge stopped (it started from " +
                                    l1 + ", HEAD is now " + moved +
                                    "), so putting its files back to HEAD would keep part of it. Complete the merge, "
                                    "or undo it in a terminal of your own.";
  const std::vector<Case> cases{
      {"abort", false, [&] { return error_text(commands::git_abort_merge(wt.string())); }, abort_refusal},
      {"complete", true, [&] { return error_text(commands::git_complete_merge(wt.string(), "Merged")); },
       "Cannot complete merge: README.md still holds conflict markers. Settle them in the file, or take one side, "
       "then stage it again."},
      {"abort once staged", true, [&] { return error_text(commands::git_abort_merge(wt.string())); }, abort_refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.staged) run_git(wt, {"add", "README.md"});
    const std::string index = run_git(wt, {"ls-files", "--stage"});
    EXPECT_EQ(c.step(), c.refusal);
    EXPECT_EQ(rev(kLine), moved);
    EXPECT_TRUE(fs::exists(own / "MERGE_HEAD"));
    EXPECT_EQ(read_text(wt / "README.md"), marked);
    EXPECT_EQ(run_git(wt, {"ls-files", "--stage"}), index);
  }
}

// The worktree's git folder names its work tree in a file the agent may
// rewrite: git would then run in another folder, on another repository's
// rebase or on this one's as if it were no session's.
TEST_F(MergeInProgressTest, ARebaseIsFinishedOnlyInTheFolderItStoppedIn) {
  auto user = make_repo("user-checkout");
  user.git({"checkout", "-q", "-b", "feature"});
  user.commit_file("README.md", "feature side\n", "Feature edits README");
  user.checkout("main");
  user.commit_file("README.md", "main side\n", "Main edits README");
  EXPECT_ANY_THROW(user.git({"rebase", "feature"}));
  ASSERT_TRUE(fs::is_directory(user.path() / ".git" / "rebase-merge"));
  write_rebase_state({{"head-name", kLine + "\n"},
                      {"orig-head", l1 + "\n"},
                      {"onto", l1 + "\n"},
                      {"interactive", ""},
                      {"git-rebase-todo", ""}},
                     l1);
  write_file(own / "gitdir", (user.path() / ".git").string() + "\n");
  auto repo = open_worktree();
  EXPECT_THAT(error_text(abort_rebase(repo.get())),
              HasSubstr("Cannot abort the rebase here: the .git of " + user.path().string()));
  EXPECT_TRUE(fs::is_directory(user.path() / ".git" / "rebase-merge"));

  // A folder of the agent's own whose .git names the worktree's git folder
  // back: the rebase would belong to no session.
  const fs::path elsewhere = dir("agent-state") / "x";
  write_file(elsewhere / ".git", "gitdir: " + own.string() + "\n");
  write_file(own / "gitdir", (elsewhere / ".git").string() + "\n");
  write_rebase_state({{"head-name", "refs/heads/main\n"},
                      {"orig-head", c1 + "\n"},
                      {"onto", c1 + "\n"},
                      {"interactive", ""},
                      {"git-rebase-todo", ""}},
                     l1);
  EXPECT_THAT(error_text(commands::git_abort_rebase(wt.string())), HasSubstr("it is not opened"));
  EXPECT_THAT(error_text(commands::git_continue_rebase(wt.string())), HasSubstr("it is not opened"));
  EXPECT_THAT(error_text(commands::git_complete_merge(wt.string(), "Merged")), HasSubstr("it is not opened"));
  expect_refs_unchanged();
}

}  // namespace
}  // namespace quaverlin::environment::test
