// What git is in the middle of in a work tree, read once: the status names
// it, and the refusals of a checkpoint and of a step from HEAD name it
// through the same reading.
#include "environment/git_operation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "git_test.hpp"

namespace quaverlin::environment::test {
namespace {

class GitOperationTest : public GitTest {};

TEST_F(GitOperationTest, EachOperationIsNamedOnceForTheStatusAndBothRefusals) {
  struct Case {
    std::string name;
    // Stops git in the work tree: main (a.txt "main", then "main again")
    // and side (a.txt "side") both on a.txt "base".
    std::function<void(testing::RepoBuilder&)> stop;
    std::string state;
    std::string refused;  // the operation's name in the refusals, "" for none
  };
  const std::vector<Case> cases{
      {"nothing", [](testing::RepoBuilder&) {}, "clean", ""},
      {"merge", [](testing::RepoBuilder& r) { EXPECT_ANY_THROW(r.git({"merge", "-q", "side"})); }, "merge",
       "A merge"},
      {"rebase",
       [](testing::RepoBuilder& r) {
         r.checkout("side");
         EXPECT_ANY_THROW(r.git({"rebase", "-q", "main"}));
       },
       "rebase", "A rebase"},
      {"cherry-pick", [](testing::RepoBuilder& r) { EXPECT_ANY_THROW(r.git({"cherry-pick", "side"})); },
       "cherry_pick", "A cherry-pick"},
      {"revert", [](testing::RepoBuilder& r) { EXPECT_ANY_THROW(r.git({"revert", "--no-edit", "HEAD~1"})); },
       "revert", "A revert"},
      {"bisect", [](testing::RepoBuilder& r) { r.git({"bisect", "start"}); }, "clean", "A git operation"},
      {"mailbox",
       [](testing::RepoBuilder& r) {
         const std::string patch = r.git({"format-patch", "--stdout", "-1", "side"});
         EXPECT_ANY_THROW(r.git({"am", "-q"}, patch));
       },
       "clean", "A git operation"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = make_repo("repo" + std::to_string(n++));
    builder.commit_file("a.txt", "base\n", "Base");
    builder.branch("side");
    builder.commit_file("a.txt", "main\n", "Main");
    builder.commit_file("a.txt", "main again\n", "Main again");
    builder.checkout("side");
    builder.commit_file("a.txt", "side\n", "Side");
    builder.checkout("main");
    c.stop(builder);
    auto repo = open(builder);

    EXPECT_EQ(repository_state_name(repo.get()), c.state);
    const auto checkpoint = refuse_during_git_operation(repo.get(), "saving a checkpoint");
    const auto step = refuse_step_during_git_operation(repo.get(), "committing");
    if (c.refused.empty()) {
      EXPECT_TRUE(checkpoint);
      EXPECT_TRUE(step);
      continue;
    }
    ASSERT_FALSE(checkpoint);
    EXPECT_EQ(checkpoint.error().code(), error::ErrorCode::invalid_operation);
    EXPECT_EQ(checkpoint.error().text(),
              c.refused + " is in progress in the session's worktree: complete or abort it before saving a checkpoint.");
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().code(), error::ErrorCode::invalid_operation);
    EXPECT_EQ(step.error().text(),
              c.refused + (c.state == "merge"
                               ? " is in progress: resolve its conflicts and complete the merge (or abort it) instead "
                                 "of committing"
                               : " is in progress: continue or abort it instead of committing"));
  }
}

}  // namespace
}  // namespace quaverlin::environment::test
