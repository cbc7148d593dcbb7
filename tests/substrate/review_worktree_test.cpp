#include <gtest/gtest.h>

#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/materialize.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;

TEST(ReviewWorktree, ShowsThePullRequestHeadAndKeepsLocalEdits) {
  SubstrateProject project;
  auto contributor = RepoBuilder::clone(project.origin.string(), project.temp / "contributor");
  contributor.branch("pr-branch");
  contributor.checkout("pr-branch");
  contributor.commit_file("pr.txt", "v1", "pr v1");
  contributor.git({"push", "origin", "pr-branch"});
  project.git({"fetch", "origin"});
  const std::string key = "0000000000r01";
  auto wt = worktree::ensure_review_worktree(project.bare, project.home, key, "origin/pr-branch");
  ASSERT_TRUE(wt) << wt.error().message;
  EXPECT_EQ(read_file(*wt / "pr.txt"), "v1");
  EXPECT_EQ(read_file(project.bare / "worktrees" / key / "HEAD"), "ref: refs/quaverlin/reviews/" + key + "/at\n");
  contributor.commit_file("pr.txt", "v2", "pr v2");
  contributor.git({"push", "origin", "pr-branch"});
  project.git({"fetch", "origin"});
  ASSERT_TRUE(worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch"));
  EXPECT_EQ(read_file(*wt / "pr.txt"), "v2");
  EXPECT_EQ(std::distance(fs::directory_iterator(project.home / "w"), fs::directory_iterator()), 1);
  // A local edit is set aside with its folder, never overwritten.
  write_file(*wt / "pr.txt", "my note");
  ASSERT_TRUE(worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch"));
  EXPECT_EQ(read_file(*wt / "pr.txt"), "v2");
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(project.home / "w")) {
    if (entry.path().filename().string().starts_with(key + ".stale-")) kept = kept || read_file(entry.path() / "pr.txt") == "my note";
  }
  std::string listing;
  for (const auto& entry : fs::directory_iterator(project.home / "w")) listing += entry.path().filename().string() + " ";
  EXPECT_TRUE(kept) << listing;
  auto missing = worktree::ensure_review_worktree(project.bare, project.home, key, "no-such");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "review worktree " + key +
                                         " could not resolve branch no-such; tried refs/remotes/origin/no-such, refs/heads/no-such");
}

TEST(ReviewWorktree, StagedWorkSurvivesReopeningAtTheSameHead) {
  SubstrateProject project;
  auto contributor = RepoBuilder::clone(project.origin.string(), project.temp / "contributor");
  contributor.branch("pr-branch");
  contributor.checkout("pr-branch");
  contributor.commit_file("pr.txt", "v1", "pr v1");
  contributor.git({"push", "origin", "pr-branch"});
  project.git({"fetch", "origin"});
  const std::string key = "0000000000r02";
  auto wt = worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch");
  ASSERT_TRUE(wt) << wt.error().message;
  write_file(*wt / "fix.txt", "review fix");
  run_git(*wt, {"add", "fix.txt"});
  ASSERT_TRUE(worktree::ensure_review_worktree(project.bare, project.home, key, "pr-branch"));
  bool kept = fs::exists(*wt / "fix.txt");
  for (const auto& entry : fs::directory_iterator(project.home / "w")) {
    if (entry.path().filename().string().starts_with(key + ".stale-")) {
      kept = kept || read_file(entry.path() / "fix.txt") == "review fix";
    }
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(read_file(*wt / "pr.txt"), "v1");
}

}  // namespace
}  // namespace quaverlin::substrate::testing
