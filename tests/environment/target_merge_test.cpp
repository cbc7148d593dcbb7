/*
 * Checks how a source branch is brought into a target branch: nothing to do, fast-forward, squash,
 * merge commit, conflict or missing ref. The fixture builds one small history, its helper runs the
 * merge on a newly opened handle, and the tests read the resulting refs, commits and reflog back
 * through git. The last test calls the ref-updating functions directly, to show that they refuse a
 * ref that has moved or already exists.
 */
#include "environment/target_merge.hpp"

#include <gmock/gmock.h>

#include "environment/ref_updates.hpp"
#include "git_test.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::StartsWith;

class TargetMergeTest : public GitTest {
 protected:
  // main at "base"; feature one commit ahead.
  TargetMergeTest() {
    base_ = repo_.rev("HEAD");
    repo_.git({"checkout", "-q", "-b", "feature"});
    feature_ = repo_.commit_file("feature.txt", "feature\n", "Feature");
    // Leaves main checked out, so commits the tests add land there and feature.txt is absent from
    // the work tree.
    repo_.checkout("main");
  }

  Result<std::string> merge(bool squash = false, std::optional<std::string> message = std::nullopt,
                            const std::string& source = "refs/heads/feature") {
    auto repo = open(repo_);
    return merge_into_target_branch(repo.get(), source, "feature", "main", squash, message);
  }

  std::string last_reflog(const std::string& ref) { return repo_.git({"reflog", "-1", "--format=%gs", ref}); }

  // Initialised before the constructor's body runs, which already uses it.
  testing::RepoBuilder repo_ = make_repo();
  std::string base_, feature_;
};

TEST_F(TargetMergeTest, NothingToDoWhenTheTargetHoldsTheSource) {
  // Moves the existing feature branch to main's commit, making the two level; further down it is
  // put behind main instead.
  repo_.branch("feature", "main");
  EXPECT_EQ(merge().value(), base_);
  repo_.branch("feature", base_);
  repo_.commit_file("more.txt", "m\n", "More on main");
  std::string tip = repo_.rev("main");
  EXPECT_EQ(merge().value(), tip);
  EXPECT_EQ(repo_.rev("main"), tip);
}

TEST_F(TargetMergeTest, FastForwardsWithoutSquash) {
  EXPECT_EQ(merge().value(), feature_);
  EXPECT_EQ(repo_.rev("main"), feature_);
  EXPECT_EQ(last_reflog("main"), "Fast-forward main to feature\n");
}

TEST_F(TargetMergeTest, SquashesEvenWhenAFastForwardWouldDo) {
  std::string tip = merge(true, std::string("  Ship the feature\n")).value();
  EXPECT_NE(tip, feature_);
  // Main had nothing of its own, so the squashed tree equals feature's. The commit is still a new
  // one, sitting directly on base.
  EXPECT_EQ(repo_.rev(tip + "^{tree}"), repo_.rev(feature_ + "^{tree}"));
  EXPECT_EQ(repo_.rev(tip + "^"), base_);
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%B", tip}), "Ship the feature\n");
  EXPECT_EQ(last_reflog("main"), "Squash merge feature into main\n");
  // Takes main back to base, as the second squash would otherwise find feature's changes already
  // there. A message of blanks falls back to a default subject.
  repo_.git({"update-ref", "refs/heads/main", base_});
  std::string blank = merge(true, std::string("   ")).value();
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%s", blank}), "Update changes\n");
}

TEST_F(TargetMergeTest, MergesDivergedBranchesWithAMergeCommit) {
  repo_.commit_file("main.txt", "main\n", "Main moves on");
  std::string main_tip = repo_.rev("main");
  std::string tip = merge(false, std::string("ignored")).value();
  // The target's old tip must be the first parent and the source the second. The message passed in
  // is used for a squash, not here.
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%P", tip}), main_tip + " " + feature_ + "\n");
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%s", tip}), "Merge 'feature' into main\n");
  EXPECT_EQ(last_reflog("main"), "Merge feature into main\n");
  // The work tree of main was not touched.
  EXPECT_FALSE(std::filesystem::exists(repo_.path() / "feature.txt"));
}

TEST_F(TargetMergeTest, ConflictsChangeNothing) {
  repo_.checkout("feature");
  repo_.commit_file("README.md", "feature side\n", "Feature edits README");
  repo_.checkout("main");
  repo_.commit_file("README.md", "main side\n", "Main edits README");
  std::string tip = repo_.rev("main");
  EXPECT_EQ(error_text(merge()), "CONFLICT: Merge has conflicts that need to be resolved.");
  EXPECT_EQ(repo_.rev("main"), tip);
}

TEST_F(TargetMergeTest, NamesMissingTargetsBeforeSourcesAndTakesSourcesLiterally) {
  auto repo = open(repo_);
  // Both refs are missing, and the error names the target. In the second call the short name
  // "feature" is not expanded to refs/heads/feature, so it is not found.
  EXPECT_THAT(error_text(merge_into_target_branch(repo.get(), "refs/heads/nope", "nope", "absent", false, {})),
              StartsWith("Target branch 'absent' not found: "));
  EXPECT_THAT(error_text(merge(false, std::nullopt, "feature")), StartsWith("Source ref 'feature' not found: "));
}

TEST_F(TargetMergeTest, AReferenceThatMovedMeanwhileIsNotOverwritten) {
  auto repo = open(repo_);
  git_oid feature, base;
  git_oid_fromstr(&feature, feature_.c_str());
  git_oid_fromstr(&base, base_.c_str());
  // Main now points at this commit and no longer at base, the value the update expects to replace,
  // so the move is refused.
  repo_.commit_file("concurrent.txt", "c\n", "Someone commits meanwhile");
  std::string concurrent = repo_.rev("main");
  EXPECT_EQ(move_reference(repo.get(), "refs/heads/main", feature, base, "stale write"), GIT_EMODIFIED);
  // Clears the library's stored error, so that the expected failure is not taken for a later one.
  git_error_clear();
  EXPECT_EQ(repo_.rev("main"), concurrent);
  EXPECT_EQ(create_reference(repo.get(), "refs/heads/main", feature, "create"), GIT_EEXISTS);
  git_error_clear();
}

}  // namespace
}  // namespace quaverlin::environment::test
