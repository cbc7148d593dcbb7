/*
 * Checks how local branches are created, moved, left alone or judged against their
 * refs/remotes/origin copies. The fixture supplies two commits, parent and child, and a test puts
 * local and tracking refs on one or the other to make a branch behind, ahead or level. It then
 * opens the repository, calls the sync functions and reads the refs back through git. The origin
 * side is written straight into the tracking refs, so no fetch takes part. Several tests also
 * check refs/quaverlin/base/<branch>, a hidden ref that can advance even when the local branch may
 * not.
 */
#include "environment/branch_sync.hpp"

#include <gmock/gmock.h>

#include "git_test.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class BranchSyncTest : public GitTest {
 protected:
  // The order matters: old_ is read before the second commit and new_ after it, so old_ is the
  // direct parent of new_. Both main and work end at new_, and no origin ref exists until a test
  // writes one.
  BranchSyncTest() {
    old_ = repo_.rev("HEAD");
    repo_.commit_file("b.txt", "b\n", "Second");
    new_ = repo_.rev("HEAD");
    // HEAD on a branch of its own, so main isn't checked out.
    repo_.git({"checkout", "-q", "-b", "work"});
  }

  // Sets the tracking ref whatever it held before, so it can also move origin backwards. The
  // commit must already exist in repo_.
  void origin_at(const std::string& branch, const std::string& oid) {
    repo_.git({"update-ref", "refs/remotes/origin/" + branch, oid});
  }
  // Turns the exception for an unresolvable revision into a value, so a test can assert that a ref
  // is absent.
  std::string rev_or_none(const std::string& revision) {
    try {
      return repo_.rev(revision);
    } catch (const std::runtime_error&) {
      return "none";
    }
  }

  testing::RepoBuilder repo_ = make_repo();
  std::string old_, new_;
};

TEST_F(BranchSyncTest, SyncsListedBaseBranchesOnce) {
  origin_at("main", new_);
  repo_.git({"update-ref", "refs/heads/main", old_});
  // HEAD still names work here; detaching it next leaves no branch checked out, so main is free to
  // move.
  repo_.git({"update-ref", "-d", "refs/heads/work"});
  repo_.git({"checkout", "-q", "--detach", old_});
  auto repo = open(repo_);
  // The list holds an empty name, a duplicate, and dev, which exists neither locally nor on
  // origin. None of them causes an error, and dev gets neither a branch nor a hidden ref.
  auto report = sync_local_branches_with_remote(repo.get(), {"main", "", "main", "dev"});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_THAT(report->kept_local_commits, IsEmpty());
  EXPECT_EQ(repo_.rev("main"), new_);
  EXPECT_EQ(repo_.rev("refs/quaverlin/base/main"), new_);
  EXPECT_EQ(rev_or_none("refs/heads/dev"), "none");
  EXPECT_EQ(rev_or_none("refs/quaverlin/base/dev"), "none");

  // A missing local branch is created from origin; a local-only one gets a hidden ref.
  repo_.git({"update-ref", "-d", "refs/heads/main"});
  repo_.branch("dev", old_);
  repo = open(repo_);
  ASSERT_TRUE(sync_local_branches_with_remote(repo.get(), {"main", "dev"}));
  EXPECT_EQ(repo_.rev("main"), new_);
  EXPECT_EQ(repo_.rev("refs/quaverlin/base/dev"), old_);
}

TEST_F(BranchSyncTest, LeavesABranchWithCommitsOfItsOwnAndReportsIt) {
  // Local main stays at new_, one commit ahead of origin. The sync still succeeds: it names main
  // in the report, and the hidden ref takes origin's old_ rather than the local tip.
  origin_at("main", old_);
  auto repo = open(repo_);
  auto report = sync_local_branches_with_remote(repo.get(), {"main"});
  ASSERT_TRUE(report);
  EXPECT_THAT(report->kept_local_commits, ElementsAre("main"));
  EXPECT_EQ(repo_.rev("main"), new_);
  EXPECT_EQ(repo_.rev("refs/quaverlin/base/main"), old_);
}

TEST_F(BranchSyncTest, NeverMovesABranchCheckedOutInAWorktree) {
  repo_.git({"update-ref", "refs/heads/main", old_});
  origin_at("main", new_);
  repo_.git({"worktree", "add", "-q", dir("wt").string(), "main"});
  auto repo = open(repo_);
  EXPECT_TRUE(branch_checked_out_anywhere(repo.get(), "main"));
  EXPECT_TRUE(branch_checked_out_anywhere(repo.get(), "work"));
  EXPECT_FALSE(branch_checked_out_anywhere(repo.get(), "other"));
  // main is in the allowed list and strictly behind, so the linked work tree is what holds it
  // back.
  EXPECT_EQ(fast_forward_local_to_remote(repo.get(), "main", {"main"}), LocalSyncOutcome::checked_out);
  ASSERT_TRUE(sync_local_branches_with_remote(repo.get(), {"main"}));
  EXPECT_EQ(repo_.rev("main"), old_);
  // The hidden ref follows origin to new_ although main itself stays at old_.
  EXPECT_EQ(repo_.rev("refs/quaverlin/base/main"), new_);
  fast_forward_local_branches(repo.get());
  EXPECT_EQ(repo_.rev("main"), old_);
}

// Seen from a linked worktree, the branch of the main work tree is checked out too.
TEST_F(BranchSyncTest, ALinkedWorktreeSeesTheMainWorkTreesBranch) {
  repo_.git({"checkout", "-q", "main"});
  repo_.git({"update-ref", "refs/heads/main", old_});
  // update-ref moved main without touching the index or files; the reset brings them to old_ as
  // well.
  repo_.git({"reset", "-q", "--hard"});
  origin_at("main", new_);
  // Git refuses to check out a branch in two work trees, so this works because the main work tree
  // switched from work to main above.
  repo_.git({"worktree", "add", "-q", dir("wt").string(), "work"});
  auto linked = open_repository(dir("wt"));
  ASSERT_TRUE(linked);
  EXPECT_TRUE(branch_checked_out_anywhere(linked->get(), "main"));
  EXPECT_TRUE(branch_checked_out_anywhere(linked->get(), "work"));
  EXPECT_EQ(fast_forward_local_to_remote(linked->get(), "main", {"main"}), LocalSyncOutcome::checked_out);
  fast_forward_local_branches(linked->get());
  EXPECT_EQ(repo_.rev("main"), old_);
}

TEST_F(BranchSyncTest, MovesOnlyAllowedBranchesComparedExactly) {
  repo_.git({"update-ref", "refs/heads/main", old_});
  origin_at("main", new_);
  auto repo = open(repo_);
  // The names differ in case alone, and that is enough to refuse. The next call still finds
  // something to fast-forward, so this one moved nothing.
  EXPECT_EQ(fast_forward_local_to_remote(repo.get(), "main", {"Main"}), LocalSyncOutcome::not_allowed);
  EXPECT_EQ(fast_forward_local_to_remote(repo.get(), "main", {"main"}), LocalSyncOutcome::fast_forwarded);
  // The newest reflog entry of main carries the message of the move; the newline comes from git's
  // output.
  EXPECT_EQ(repo_.git({"reflog", "-1", "--format=%gs", "main"}), "fast-forward main to origin/main\n");
  EXPECT_EQ(fast_forward_local_to_remote(repo.get(), "main", {"main"}), LocalSyncOutcome::level);
  // Being allowed isn't enough: with no such branch the outcome is missing, not an error.
  EXPECT_EQ(fast_forward_local_to_remote(repo.get(), "absent", {"absent"}), LocalSyncOutcome::missing);
}

TEST_F(BranchSyncTest, FastForwardsEveryBranchThatIsOnlyBehind) {
  repo_.branch("behind", old_);
  origin_at("behind", new_);
  repo_.branch("ahead", new_);
  origin_at("ahead", old_);
  auto repo = open(repo_);
  fast_forward_local_branches(repo.get());
  EXPECT_EQ(repo_.rev("behind"), new_);
  EXPECT_EQ(repo_.rev("ahead"), new_);
}

// The system's own branches move only with their own work: the
// configuration branch in its turn, with what another device's change there
// brings about (the configuration job finds it behind and takes it in).
TEST_F(BranchSyncTest, LeavesTheSystemsOwnBranchesToTheirOwnWork) {
  // Both branches are placed exactly like "behind" in the test above, old_ locally and new_ on
  // origin, so their names alone keep them from moving.
  for (const std::string branch : {"quaverlin/config", "quaverlin/deleted/gone"}) {
    repo_.branch(branch, old_);
    origin_at(branch, new_);
  }
  auto repo = open(repo_);
  fast_forward_local_branches(repo.get());
  EXPECT_EQ(repo_.rev("quaverlin/config"), old_);
  EXPECT_EQ(repo_.rev("quaverlin/deleted/gone"), old_);
}

TEST_F(BranchSyncTest, InABareRepositoryOnlyWorktreesProtectBranches) {
  auto bare = testing::RepoBuilder::init_bare(dir("bare.git"));
  // The full ref name is needed for side because its source is a bare commit id, from which git
  // can't infer that a branch is meant. Pushing main also brings new_ into the bare repository,
  // where the update-ref calls below need it.
  repo_.git({"push", "-q", bare.path().string(), "main", old_ + ":refs/heads/side"});
  bare.git({"update-ref", "refs/heads/main", old_});
  bare.git({"update-ref", "refs/remotes/origin/main", new_});
  bare.git({"update-ref", "refs/remotes/origin/side", new_});
  bare.git({"worktree", "add", "-q", dir("bare-wt").string(), "side"});
  auto repo = open(bare);
  fast_forward_local_branches(repo.get());
  EXPECT_EQ(bare.rev("main"), new_);
  EXPECT_EQ(bare.rev("side"), old_);
}

TEST_F(BranchSyncTest, CreatesResetsAndComparesAgainstOrigin) {
  origin_at("topic", new_);
  auto repo = open(repo_);
  ASSERT_TRUE(create_local_branch_from_remote(repo.get(), "topic"));
  EXPECT_EQ(repo_.rev("topic"), new_);
  EXPECT_THAT(error_text(create_local_branch_from_remote(repo.get(), "topic")),
              StartsWith("Failed to create local branch 'topic': "));
  EXPECT_THAT(error_text(create_local_branch_from_remote(repo.get(), "nowhere")),
              StartsWith("Remote branch 'origin/nowhere' not found: "));

  origin_at("topic", old_);
  // Moves topic backwards from new_ to old_, which a fast-forward would never do.
  reset_local_branch_to_remote(repo.get(), "topic");
  EXPECT_EQ(repo_.rev("topic"), old_);
}

TEST_F(BranchSyncTest, TellsWhetherABranchHasSomethingToPush) {
  auto repo = open(repo_);
  EXPECT_TRUE(local_branch_is_ahead(repo.get(), "main"));  // origin hasn't got it
  origin_at("main", old_);
  EXPECT_TRUE(local_branch_is_ahead(repo.get(), "main"));
  origin_at("main", new_);
  EXPECT_FALSE(local_branch_is_ahead(repo.get(), "main"));
  repo_.git({"checkout", "-q", "main"});
  repo_.commit_file("c.txt", "c\n", "Local");
  // commit-tree makes a sibling of the local commit without moving a branch, and substr keeps the
  // 40 hex digits and drops the newline. main is now one ahead and one behind, and a diverged
  // branch doesn't count as ahead.
  origin_at("main", repo_.git({"commit-tree", "-p", new_, "-m", "remote", new_ + "^{tree}"}).substr(0, 40));
  EXPECT_FALSE(local_branch_is_ahead(repo.get(), "main"));
  EXPECT_FALSE(local_branch_is_ahead(repo.get(), "absent"));
}

TEST_F(BranchSyncTest, ChecksThatLocalAndOriginAgree) {
  auto repo = open(repo_);
  // A branch missing on both sides passes; one that exists only locally fails on the next line.
  EXPECT_TRUE(ensure_branch_matches_origin(repo.get(), "absent"));
  EXPECT_EQ(error_text(ensure_branch_matches_origin(repo.get(), "main")), "Branch 'main' has no remote counterpart");
  origin_at("main", new_);
  EXPECT_TRUE(ensure_branch_matches_origin(repo.get(), "main"));
  origin_at("main", old_);
  EXPECT_EQ(error_text(ensure_branch_matches_origin(repo.get(), "main")),
            "Local 'main' has 1 commit(s) not on origin — push or reset first");
  repo_.git({"update-ref", "refs/heads/main", old_});
  origin_at("main", new_);
  EXPECT_EQ(error_text(ensure_branch_matches_origin(repo.get(), "main")),
            "Local 'main' is 1 commit(s) behind origin — fetch first");
  // Diverged: the ahead count wins.
  std::string remote = repo_.git({"commit-tree", "-p", new_, "-m", "r", new_ + "^{tree}"}).substr(0, 40);
  // Tree and parent equal those of the remote commit, so the different message is what guarantees
  // a different id. Each side then has one commit the other lacks.
  std::string local = repo_.git({"commit-tree", "-p", new_, "-m", "l", new_ + "^{tree}"}).substr(0, 40);
  origin_at("main", remote);
  repo_.git({"update-ref", "refs/heads/main", local});
  EXPECT_EQ(error_text(ensure_branch_matches_origin(repo.get(), "main")),
            "Local 'main' has 1 commit(s) not on origin — push or reset first");
}

}  // namespace
}  // namespace quaverlin::environment::test
