// The commands that bring another branch into a work tree, on a session's
// worktree that was captured: a checkpoint moves HEAD and leaves the user's
// index behind it, which a merge or a rebase must not take for staged work.

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "substrate/substrate_fixture.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::commands {
namespace {

using substrate::testing::run_git;

class WorkTreeMergingTest : public ::testing::Test {
 protected:
  WorkTreeMergingTest() {
    env_.set("QUAVERLIN_HOME", project_.home.string());
    // git's rebase writes commits as the user.
    env_.set("GIT_COMMITTER_NAME", "Rebaser");
    env_.set("GIT_COMMITTER_EMAIL", "rebaser@example.test");
  }

  // A commit on origin's main, fetched into the project; its id.
  std::string advance_origin_main(const std::string& clone) {
    auto teammate = substrate::testing::RepoBuilder::clone(project_.origin.string(), app_.env().root() / clone);
    const std::string tip = teammate.commit_file("theirs.txt", "theirs\n", "upstream");
    teammate.git({"push", "--quiet", "origin", "main"});
    project_.git({"fetch", "--quiet", "origin"});
    return tip;
  }

  RemoteAnswer remote(const std::string& name, const std::filesystem::path& worktree, const std::string& key) {
    std::string params = "{\"path\":";
    json::write_quoted(params, worktree.string());
    params += ",\"" + key + "\":\"main\"}";
    auto value = json::parse(params);
    if (!value) throw std::runtime_error(value.error().to_string());
    return app_.table().dispatch_web_remote(app_.state(), name, *value);
  }

  testing::AppFixture app_;
  substrate::testing::SubstrateProject project_;
  testing::ScopedEnv env_;
};

TEST_F(WorkTreeMergingTest, BringTheBaseIntoACapturedSessionWorktree) {
  struct Case {
    std::string command;
    std::string key;
    bool merges;  // else it rebases
  };
  const Case cases[] = {
      {"git_merge_from_base", "base_branch", true},
      {"git_merge_branch", "branch_name", true},
      {"git_rebase", "base_branch", false},
      {"git_integrate_from_base", "base_branch", false},  // the line is behind no upstream of its own
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string id = std::string(8, static_cast<char>('1' + n++)) + "-7777-4222-8333-444444444444";
    const std::string sid = project_.create_session(id);
    const auto worktree = project_.worktree(sid);
    project_.save_checkpoint(sid, "mine\n");
    const std::string mine = run_git(worktree, {"rev-parse", "HEAD"}).substr(0, 40);
    ASSERT_NE(run_git(worktree, {"diff", "--cached", "--name-only", "HEAD"}), "") << "the index is not behind HEAD";
    const std::string theirs = advance_origin_main("teammate-" + sid);
    project_.git({"update-ref", "refs/heads/main", theirs});  // the local base, for the merge of a branch

    auto answer = remote(c.command, worktree, c.key);
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) continue;
    if (c.merges) {
      EXPECT_EQ(run_git(worktree, {"log", "-1", "--format=%P"}), mine + " " + theirs + "\n");
    } else {
      EXPECT_EQ(run_git(worktree, {"rev-parse", "HEAD~1"}), theirs + "\n");
    }
    EXPECT_EQ(substrate::testing::read_file(worktree / "theirs.txt"), "theirs\n");
    EXPECT_EQ(substrate::testing::read_file(worktree / "a.txt"), "mine\n");
  }
}

}  // namespace
}  // namespace quaverlin::commands
