/*
 * Exercises merging, rebasing, completing and aborting in a real repository, through an opened
 * handle, with the git command line used to set up and to check. Most tests start from one commit,
 * grow two branches, run an operation and then look at its result or error text, the refs, the
 * files and the repository state. An operation that hits a conflict returns an error yet stays
 * open, and must then be completed, continued or aborted. Handles are opened after the setup they
 * are to see, and sometimes again once git has changed the index.
 */
#include "environment/worktree_merge.hpp"

#include <gmock/gmock.h>

#include <fstream>

#include "environment/conflicts.hpp"
#include "environment/git_operation.hpp"
#include "environment/merge_in_progress.hpp"
#include "git_test.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Each test gets a repository of its own. A name and email are configured because merge commits
// and replayed commits cannot be made without an identity, and base_ keeps the id of the first
// commit for later branching and comparison.
class WorktreeMergeTest : public GitTest {
 protected:
  WorktreeMergeTest() {
    repo_.set_config("user.name", "Merger");
    repo_.set_config("user.email", "merger@example.test");
    base_ = repo_.rev("HEAD");
  }

  // feature and main both edit README.md.
  void make_conflict() {
    // Needs main checked out with nothing in the way of a checkout, and ends on main again. Each
    // side has one commit changing the same line, so the branches can neither be fast-forwarded
    // nor merged automatically.
    repo_.git({"checkout", "-q", "-b", "feature"});
    repo_.commit_file("README.md", "feature side\n", "Feature edits README");
    repo_.checkout("main");
    repo_.commit_file("README.md", "main side\n", "Main edits README");
  }

  // Opens the repository anew at each call, so the answer comes from what is on disk and not from
  // the handle the test is using.
  std::string state() { return repository_state_name(open(repo_).get()); }

  // Declared before base_, and ready before the constructor's body runs, which configures it and
  // reads its HEAD.
  testing::RepoBuilder repo_ = make_repo();
  std::string base_;
};

TEST_F(WorktreeMergeTest, UpToDateChangesNothing) {
  // The branch stays at the first commit while main moves on, so everything in it is already part
  // of HEAD. The call then returns HEAD's own id and makes no commit.
  repo_.branch("old", base_);
  repo_.commit_file("a.txt", "a\n", "Ahead");
  auto repo = open(repo_);
  EXPECT_EQ(merge_local_branch(repo.get(), "old").value(), repo_.rev("HEAD"));
}

TEST_F(WorktreeMergeTest, FastForwardsTheBranchAndTheWorkTree) {
  repo_.git({"checkout", "-q", "-b", "feature"});
  // main is left behind at the first commit, so the merge can simply move it to this tip. The
  // returned id is the tip's own, not that of a new commit.
  std::string tip = repo_.commit_file("f.txt", "f\n", "Feature");
  repo_.checkout("main");
  auto repo = open(repo_);
  EXPECT_EQ(merge_local_branch(repo.get(), "feature").value(), tip);
  EXPECT_EQ(repo_.rev("main"), tip);
  EXPECT_EQ(read_text(repo_.path() / "f.txt"), "f\n");
  // The branch moves with a reflog entry that names what was merged, so the step can be traced and
  // undone.
  EXPECT_EQ(repo_.git({"reflog", "-1", "--format=%gs", "main"}), "Fast-forward merge of feature\n");
  // An empty status shows that the index moved along with the ref and the files. Had one of the
  // three stayed behind, changes would be listed here.
  EXPECT_EQ(repo_.git({"status", "--porcelain"}), "");
}

TEST_F(WorktreeMergeTest, AFastForwardBlockedByLocalChangesMovesNothing) {
  repo_.git({"checkout", "-q", "-b", "feature"});
  repo_.commit_file("README.md", "feature\n", "Feature edits README");
  repo_.checkout("main");
  // The edit is in the one file the fast-forward has to rewrite.
  repo_.write("README.md", "uncommitted\n");
  auto repo = open(repo_);
  EXPECT_THAT(error_text(merge_local_branch(repo.get(), "feature")),
              StartsWith("Failed to checkout: uncommitted changes to README.md would be overwritten ("));
  // The checkout has to succeed before the ref moves. Otherwise main would name feature's commit
  // while the folder still held the old files.
  EXPECT_EQ(repo_.rev("main"), base_);
  EXPECT_EQ(read_text(repo_.path() / "README.md"), "uncommitted\n");
}

TEST_F(WorktreeMergeTest, MergesDivergedBranchesWithACommitOnHead) {
  repo_.git({"checkout", "-q", "-b", "dev"});
  repo_.commit_file("dev.txt", "dev\n", "Dev");
  repo_.checkout("main");
  repo_.commit_file("main.txt", "main\n", "Main");
  // Plants the remote-tracking ref by hand, so no remote and no fetch are needed.
  repo_.git({"update-ref", "refs/remotes/origin/main", repo_.rev("main")});
  repo_.checkout("dev");
  auto repo = open(repo_);
  std::string merged = merge_remote_branch(repo.get(), "origin/main").value();
  EXPECT_EQ(repo_.rev("dev"), merged);
  // %s is the subject and %P the parents. The merged commit has to be the second parent and dev
  // the first, which keeps dev's own history on the first-parent line.
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%s%n%P", merged}),
            "Merge remote branch 'origin/main' into dev\n" + repo_.rev("dev^1") + " " + repo_.rev("main") + "\n");
  // The merge state must be cleared once the commit exists, or git would still report a merge in
  // progress.
  EXPECT_EQ(state(), "clean");
  // Local and remote lookups word their errors differently, and both quote the name as the caller
  // gave it.
  EXPECT_THAT(error_text(merge_local_branch(repo.get(), "absent")), StartsWith("Branch 'absent' not found: "));
  EXPECT_THAT(error_text(merge_remote_branch(repo.get(), "origin/absent")),
              StartsWith("Remote branch 'origin/absent' not found: "));
}

TEST_F(WorktreeMergeTest, AConflictedMergeIsResolvedAndCompleted) {
  make_conflict();
  auto repo = open(repo_);
  EXPECT_EQ(error_text(merge_local_branch(repo.get(), "feature")),
            "CONFLICT: Merge has conflicts that need to be resolved.");
  // The error does not roll anything back: the markers are in the file and the merge waits to be
  // settled or aborted.
  EXPECT_EQ(state(), "merge");
  EXPECT_THAT(read_text(repo_.path() / "README.md"), HasSubstr("<<<<<<<"));
  EXPECT_THAT(list_conflicted_files(repo.get()).value(), ElementsAre("README.md"));
  // Completing looks at the index first and refuses while conflict entries are left, so no
  // half-merged tree gets committed.
  EXPECT_EQ(error_text(complete_merge(repo.get(), std::string("Done"))),
            "Cannot complete merge: unresolved conflicts remain.");

  // In a merge "theirs" is the branch being merged in, here feature. Resolving writes that side to
  // the file and also clears its conflict entry.
  ASSERT_TRUE(resolve_conflict(repo.get(), "README.md", "theirs"));
  EXPECT_EQ(read_text(repo_.path() / "README.md"), "feature side\n");
  EXPECT_THAT(list_conflicted_files(repo.get()).value(), ::testing::IsEmpty());
  // Taken before completing, because main moves to the merge commit and its old tip is what the
  // first parent is checked against.
  std::string main_before = repo_.rev("main");
  std::string merged = complete_merge(repo.get(), std::string("")).value();
  EXPECT_EQ(repo_.rev("main"), merged);
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%P", merged}), main_before + " " + repo_.rev("feature") + "\n");
  // The raw commit ends its header with a blank line and the message comes after it. Nothing may
  // follow the last double newline, so the commit has no message text.
  EXPECT_EQ(repo_.git({"cat-file", "commit", merged}).substr(repo_.git({"cat-file", "commit", merged}).rfind("\n\n")),
            "\n\n");
  EXPECT_EQ(state(), "clean");
}

// A conflicted file staged as it is, markers and all (an agent's `git add`),
// has no conflict entry left, only the markers: the merge is not completed
// until the file is settled.
TEST_F(WorktreeMergeTest, AFileStagedWithItsMarkersKeepsTheMergeOpen) {
  make_conflict();
  auto repo = open(repo_);
  ASSERT_FALSE(merge_local_branch(repo.get(), "feature"));
  // Staging replaces the three conflict entries with a normal one, so a check of the index alone
  // would now let the markers be committed.
  repo_.git({"add", "README.md"});
  EXPECT_EQ(error_text(complete_merge(repo.get(), std::string("Done"))),
            "Cannot complete merge: README.md still holds conflict markers. Settle them in the file, or take one "
            "side, then stage it again.");
  EXPECT_EQ(state(), "merge");
  // The same merge goes on after the refusal: settling and staging the file is enough, with no
  // need to start over.
  repo_.write("README.md", "both sides, settled\n");
  repo_.git({"add", "README.md"});
  EXPECT_TRUE(complete_merge(repo.get(), std::string("Done")));
  EXPECT_EQ(state(), "clean");
}

TEST_F(WorktreeMergeTest, AbortingAMergeResetsButRefusesWithoutOne) {
  auto repo = open(repo_);
  // No merge is running, so a reset here would destroy the user's edit. The refusal has to come
  // before any file is touched.
  repo_.write("README.md", "precious local edit\n");
  EXPECT_EQ(error_text(abort_merge(repo.get())), "No merge in progress");
  EXPECT_EQ(read_text(repo_.path() / "README.md"), "precious local edit\n");
  // Puts the committed text back, since the leftover edit would block the checkouts in
  // make_conflict.
  repo_.write("README.md", "hello\n");

  make_conflict();
  repo = open(repo_);
  ASSERT_FALSE(merge_local_branch(repo.get(), "feature"));
  ASSERT_TRUE(abort_merge(repo.get()));
  EXPECT_EQ(state(), "clean");
  EXPECT_EQ(read_text(repo_.path() / "README.md"), "main side\n");
}

TEST_F(WorktreeMergeTest, RebasesIntoAConflictThenAbortsOrContinues) {
  make_conflict();
  // The rebase moves the branch that is checked out, so feature has to be the current one.
  repo_.checkout("feature");
  auto repo = open(repo_);
  auto rebased = rebase_onto_origin_branch(repo.get(), "main");  // no origin: the local branch
  EXPECT_THAT(error_text(rebased), StartsWith("Rebase failed: "));
  EXPECT_EQ(state(), "rebase");
  ASSERT_TRUE(abort_rebase(repo.get()));
  EXPECT_EQ(state(), "clean");
  // With no rebase left to abort, the second call reports an error instead of passing silently.
  EXPECT_THAT(error_text(abort_rebase(repo.get())), StartsWith("Abort rebase failed: "));

  // Starts the same rebase again: aborting has put feature back, so it stops at the same conflict.
  ASSERT_FALSE(rebase_onto_origin_branch(repo.get(), "main"));
  // Staged with its markers (an agent's `git add`), the file stops the rebase.
  repo_.git({"add", "README.md"});
  EXPECT_EQ(error_text(continue_rebase(repo.get())),
            "Cannot continue the rebase: README.md still holds conflict markers. Settle them in the file, or take one "
            "side, then stage it again.");
  EXPECT_EQ(state(), "rebase");
  // Drops the attempt with the staged markers, so that the next one starts from fresh conflict
  // entries that can be resolved.
  ASSERT_TRUE(abort_rebase(repo.get()));
  ASSERT_FALSE(rebase_onto_origin_branch(repo.get(), "main"));
  repo = open(repo_);  // git itself rewrote the index
  // In a rebase "theirs" is the commit being replayed.
  ASSERT_TRUE(resolve_conflict(repo.get(), "README.md", "theirs"));
  auto continued = continue_rebase(repo.get());
  ASSERT_TRUE(continued) << continued.error().display();
  EXPECT_EQ(state(), "clean");
  // feature had one commit of its own. After the replay its parent is main's tip, so the history
  // is linear and has no merge commit.
  EXPECT_EQ(repo_.rev("feature~1"), repo_.rev("main"));
}

// The list of a stopped rebase lies in the worktree's git folder, which an
// agent may write: an "exec" step added there is never run by continuing.
TEST_F(WorktreeMergeTest, ARebaseWhoseStepsRunCommandsIsNotContinued) {
  make_conflict();
  repo_.checkout("feature");
  auto repo = open(repo_);
  ASSERT_FALSE(rebase_onto_origin_branch(repo.get(), "main"));
  repo = open(repo_);
  // Settles the conflict first, so that the added step is the only reason left to refuse.
  ASSERT_TRUE(resolve_conflict(repo.get(), "README.md", "theirs"));
  // Lies beside the repository, not in it, so it cannot show up as a change in the work tree.
  const fs::path marker = repo_.path().parent_path() / "exec-ran";
  const fs::path todo = repo_.path() / ".git" / "rebase-merge" / "git-rebase-todo";
  // Appending would create a missing file, and the test would then prove nothing about the list
  // git really reads.
  ASSERT_TRUE(fs::exists(todo));
  // Uses the short form "x", indented and behind a comment line. The check has to see through all
  // of that, and its message spells the step out as "exec".
  std::ofstream(todo, std::ios::app) << "# a comment\n  x touch " << marker.string() << "\n";
  EXPECT_EQ(error_text(continue_rebase(repo.get())),
            "Cannot continue the rebase here: its remaining steps run commands (exec touch " + marker.string() +
                "). Continue it in a terminal of your own if you wrote them.");
  EXPECT_FALSE(fs::exists(marker));
  // The refusal leaves the rebase where it stopped, so it can still be continued in a terminal or
  // aborted.
  EXPECT_EQ(state(), "rebase");
}

TEST_F(WorktreeMergeTest, RebasesOntoOriginsCopyWhenThereIsAnOrigin) {
  repo_.add_remote("origin", "https://example.test/app.git");
  repo_.git({"checkout", "-q", "-b", "feature"});
  repo_.commit_file("f.txt", "f\n", "Feature");
  // Makes a commit on top of the base with the same tree and without moving a branch or touching
  // files. The cut to 40 characters drops the newline after the id.
  std::string upstream = repo_.git({"commit-tree", "-p", base_, "-m", "Upstream", base_ + "^{tree}"}).substr(0, 40);
  repo_.git({"update-ref", "refs/remotes/origin/main", upstream});
  auto repo = open(repo_);
  ASSERT_TRUE(rebase_onto_origin_branch(repo.get(), "main"));
  // Local main is still at the first commit, so this parent can only have come from origin's copy.
  EXPECT_EQ(repo_.rev("feature~1"), upstream);
}

// git looks a short name up among tags and local branches before origin's
// copies: a tag "origin/main" (which a clone brings along) or a local branch
// of that name must not stand in for origin's main, nor for a branch origin
// does not have.
TEST_F(WorktreeMergeTest, RebasesOntoOriginsBranchItselfNotATagOrBranchOfItsName) {
  for (const std::string decoy : {"tag", "branch"}) {
    SCOPED_TRACE(decoy);
    auto origin = make_repo("origin-" + decoy);
    const std::string old = origin.rev("HEAD");
    // Tags are made in the origin because a clone brings them along. A branch would arrive as
    // origin/origin/main, so that decoy is made in the clone itself further down.
    if (decoy == "tag") {
      origin.tag("origin/main", old);
      origin.tag("origin/gone", old);
    }
    // origin's main moves past the decoys, so the two readings of "origin/main" lead to different
    // commits.
    const std::string newer = origin.commit_file("n.txt", "n\n", "Newer");
    auto clone = testing::RepoBuilder::clone(origin.path().string(), dir("clone-" + decoy));
    // The clone has a configuration of its own and does not take over the origin's identity
    // settings.
    clone.set_config("user.name", "Rebaser");
    clone.set_config("user.email", "rebaser@example.test");
    if (decoy == "branch") {
      clone.branch("origin/main", old);
      clone.branch("origin/gone", old);
    }
    // Starts from the commit the decoys point at. Rebasing onto a decoy would change nothing and
    // leave HEAD~1 at the old commit, which the check on the newer one catches.
    clone.git({"checkout", "-q", "-b", "s", old});
    clone.commit_file("s.txt", "s\n", "Session");
    auto repo = open(clone);
    auto rebased = rebase_onto_origin_branch(repo.get(), "main");
    ASSERT_TRUE(rebased) << rebased.error().display();
    EXPECT_EQ(clone.rev("HEAD~1"), newer);
    EXPECT_EQ(read_text(clone.path() / "s.txt"), "s\n");

    const std::string head = clone.rev("HEAD");
    // Only the decoy carries this name. Accepting it would rebase onto something origin never had.
    EXPECT_THAT(error_text(rebase_onto_origin_branch(repo.get(), "gone")),
                StartsWith("Remote branch 'origin/gone' not found: "));
    EXPECT_EQ(clone.rev("HEAD"), head);
  }
}

// Without an origin the upstream is the local branch, never a tag of its name.
TEST_F(WorktreeMergeTest, WithoutAnOriginRebasesOntoTheLocalBranchNotATagOfItsName) {
  // Both tags point at the first commit. main also exists as a branch that moves on, while "gone"
  // has no branch at all.
  repo_.tag("main", base_);
  repo_.tag("gone", base_);
  const std::string newer = repo_.commit_file("n.txt", "n\n", "Newer");
  repo_.git({"checkout", "-q", "-b", "s", base_});
  repo_.commit_file("s.txt", "s\n", "Session");
  auto repo = open(repo_);
  auto rebased = rebase_onto_origin_branch(repo.get(), "main");
  ASSERT_TRUE(rebased) << rebased.error().display();
  // The tag would have given base_, the commit this branch already starts from.
  EXPECT_EQ(repo_.rev("HEAD~1"), newer);
  const std::string head = repo_.rev("HEAD");
  // Without an origin the error speaks of a plain branch, not of a remote one, and HEAD stays
  // where it was.
  EXPECT_THAT(error_text(rebase_onto_origin_branch(repo.get(), "gone")), StartsWith("Branch 'gone' not found: "));
  EXPECT_EQ(repo_.rev("HEAD"), head);
}

TEST_F(WorktreeMergeTest, IntegratesByRebaseUnlessBehindItsUpstream) {
  repo_.git({"checkout", "-q", "-b", "dev"});
  repo_.commit_file("dev.txt", "dev\n", "Dev");
  repo_.checkout("main");
  repo_.commit_file("main.txt", "main\n", "Main");
  repo_.checkout("dev");
  auto repo = open(repo_);
  // No upstream: rebase onto main.
  ASSERT_TRUE(integrate_from_base_branch(repo.get(), "main"));
  // dev's single commit now sits directly on main, which a merge would not have produced.
  EXPECT_EQ(repo_.rev("dev~1"), repo_.rev("main"));

  // Behind its upstream: merge main instead.
  repo_.git({"update-ref", "refs/remotes/origin/dev", repo_.rev("dev")});
  // Steps back to main's commit and adds another one, so dev and origin/dev each have a commit the
  // other lacks. Rebasing such a branch would rewrite it further away from its published copy.
  repo_.git({"reset", "-q", "--hard", "dev~1"});
  repo_.commit_file("other.txt", "o\n", "Diverge");
  auto merged = integrate_from_base_branch(repo.get(), "main");
  ASSERT_TRUE(merged);
  // After the earlier rebase main is already contained in dev, so the merge has nothing to add and
  // returns dev's own tip.
  EXPECT_EQ(*merged, repo_.rev("dev"));
}

// A base branch name comes from the project's configuration or the user: it
// must never reach git as an option, whichever path carries it.
TEST_F(WorktreeMergeTest, BranchNamesThatLookLikeOptionsAreRefused) {
  repo_.branch("base");
  repo_.commit_file("a.txt", "a\n", "Ahead");
  // An upstream of its own lets a bare `git rebase --exec=...` run the command.
  repo_.set_config("branch.main.remote", ".");
  // Together with the remote "." this makes the local branch "base" the upstream of main.
  repo_.set_config("branch.main.merge", "refs/heads/base");
  auto repo = open(repo_);
  // "--exec=true" has no space or other odd character, so its leading dashes alone must be enough
  // for a refusal. The others cover a revision range, a space and a colon, none of which a branch
  // name may contain.
  for (const std::string name : {"--exec=touch pwned", "--exec=true", "main..base", "a b", "x:y", ""}) {
    SCOPED_TRACE(name);
    // All three entry points give the same message, so the name is judged before any of them looks
    // for the branch or starts an operation.
    EXPECT_EQ(error_text(rebase_onto_origin_branch(repo.get(), name)), "Invalid branch name: '" + name + "'");
    EXPECT_EQ(error_text(integrate_from_base_branch(repo.get(), name)), "Invalid branch name: '" + name + "'");
    EXPECT_EQ(error_text(merge_local_branch(repo.get(), name)), "Invalid branch name: '" + name + "'");
  }
  // The first name would have created this file in the work tree had git taken it as an option.
  EXPECT_FALSE(fs::exists(repo_.path() / "pwned"));
  EXPECT_EQ(state(), "clean");
  EXPECT_EQ(repo_.git({"status", "--porcelain"}), "");
}

// Like `git merge --abort`: the merge's paths go back to HEAD, an edit to a
// file the merge never touched stays.
TEST_F(WorktreeMergeTest, AbortingAMergeKeepsEditsToFilesTheMergeNeverTouched) {
  // Committed before the branches part, so both sides hold the same notes.txt and the merge has no
  // reason to touch it.
  repo_.commit_file("notes.txt", "notes\n", "Notes");
  make_conflict();
  repo_.git({"checkout", "-q", "feature"});
  // A file that main lacks, so the merge itself brings it into the work tree and aborting has to
  // take it out again.
  repo_.commit_file("added-by-feature.txt", "new\n", "Feature adds a file");
  repo_.checkout("main");
  repo_.write("notes.txt", "my uncommitted notes\n");
  repo_.write("scratch.txt", "untracked\n");
  auto repo = open(repo_);
  ASSERT_FALSE(merge_local_branch(repo.get(), "feature"));
  // Makes sure the merge did write the file. Without this its absence after the abort would mean
  // nothing.
  ASSERT_TRUE(fs::exists(repo_.path() / "added-by-feature.txt"));
  ASSERT_TRUE(abort_merge(repo.get()));
  EXPECT_EQ(state(), "clean");
  EXPECT_EQ(read_text(repo_.path() / "README.md"), "main side\n");
  EXPECT_FALSE(fs::exists(repo_.path() / "added-by-feature.txt"));
  EXPECT_EQ(read_text(repo_.path() / "notes.txt"), "my uncommitted notes\n");
  EXPECT_EQ(read_text(repo_.path() / "scratch.txt"), "untracked\n");
  EXPECT_EQ(repo_.git({"status", "--porcelain"}), " M notes.txt\n?? scratch.txt\n");
}

TEST_F(WorktreeMergeTest, BareRepositoriesCannotRebase) {
  // A bare repository has no work tree to replay commits in. All three calls must say so, whether
  // or not a rebase is in progress.
  auto bare = testing::RepoBuilder::init_bare(dir("bare.git"));
  auto repo = open(bare);
  EXPECT_EQ(error_text(rebase_onto_origin_branch(repo.get(), "main")), "No working directory");
  EXPECT_EQ(error_text(abort_rebase(repo.get())), "No working directory");
  EXPECT_EQ(error_text(continue_rebase(repo.get())), "No working directory");
}

}  // namespace
}  // namespace quaverlin::environment::test
