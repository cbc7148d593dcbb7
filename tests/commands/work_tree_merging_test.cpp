// The commands that commit in a work tree or bring another branch into it,
// on a session's worktree that was captured: a checkpoint moves HEAD and
// leaves the user's index behind it, which a commit, a merge or a rebase must
// not take for staged work.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

  // The web remote's call of `name` on `worktree`, with text arguments.
  RemoteAnswer call(const std::string& name, const std::filesystem::path& worktree,
                    const std::vector<std::pair<std::string, std::string>>& args = {}) {
    std::string params = "{\"path\":";
    json::write_quoted(params, worktree.string());
    for (const auto& [key, value] : args) {
      params += ",";
      json::write_quoted(params, key);
      params += ":";
      json::write_quoted(params, value);
    }
    params += "}";
    auto value = json::parse(params);
    if (!value) throw std::runtime_error(value.error().to_string());
    return app_.table().dispatch_web_remote(app_.state(), name, *value);
  }

  RemoteAnswer remote(const std::string& name, const std::filesystem::path& worktree, const std::string& key) {
    return call(name, worktree, {{key, "main"}});
  }

  // The paths the worktree's status shows as staged.
  std::string staged(const std::filesystem::path& worktree) {
    auto status = call("git_get_status", worktree);
    if (!status) throw std::runtime_error(status.error());
    std::string out;
    for (const auto& file : status->find("files")->as_array()) {
      if (file.find("staged")->as_bool()) out += file.find("path")->as_string() + "\n";
    }
    return out;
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

// A commit, and the end of a merge or a rebase that stopped on a conflict,
// in a session's worktree whose checkpoint left the user's index behind
// HEAD: each records what is staged on top of HEAD, never the index's older
// files in place of the checkpoint's.
TEST_F(WorkTreeMergingTest, ACommitAfterACheckpointRecordsWhatIsStagedNotTheIndexLeftBehind) {
  const std::string sid = project_.create_session("11111111-7777-4222-8333-444444444444");
  const auto worktree = project_.worktree(sid);
  project_.save_checkpoint(sid, "mine\n");
  ASSERT_NE(run_git(worktree, {"diff", "--cached", "--name-only", "HEAD"}), "") << "the index is not behind HEAD";
  EXPECT_EQ(staged(worktree), "");

  auto committed = call("git_commit", worktree, {{"message", "Nothing staged"}});
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ(run_git(worktree, {"rev-parse", "HEAD"}), committed->as_string() + "\n");
  EXPECT_EQ(run_git(worktree, {"diff", "--name-only", "HEAD~1", "HEAD"}), "");
  EXPECT_EQ(run_git(worktree, {"show", "HEAD:a.txt"}), "mine\n");
  EXPECT_EQ(staged(worktree), "");
}

TEST_F(WorkTreeMergingTest, AStoppedMergeOrRebaseAfterACheckpointEndsWithWhatWasSettled) {
  struct Case {
    std::string start, key, finish;
    std::vector<std::pair<std::string, std::string>> finish_args;
    bool merges;  // else it rebases
  };
  const Case cases[] = {
      {"git_merge_from_base", "base_branch", "git_complete_merge", {{"message", "Merged"}}, true},
      {"git_rebase", "base_branch", "git_continue_rebase", {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const std::string id = std::string(8, static_cast<char>('2' + n++)) + "-7777-4222-8333-444444444444";
    const std::string sid = project_.create_session(id);
    const auto worktree = project_.worktree(sid);
    project_.save_checkpoint(sid, "mine\n");
    const std::string mine = run_git(worktree, {"rev-parse", "HEAD"}).substr(0, 40);
    // Origin's main writes a.txt too (over what the case before wrote there).
    auto teammate =
        substrate::testing::RepoBuilder::clone(project_.origin.string(), app_.env().root() / ("teammate-" + sid));
    const std::string theirs = teammate.commit_file("a.txt", "theirs of " + sid + "\n", "upstream a.txt");
    teammate.git({"push", "--quiet", "origin", "main"});
    project_.git({"fetch", "--quiet", "origin"});

    EXPECT_FALSE(remote(c.start, worktree, c.key)) << "stops on a.txt";
    substrate::testing::write_file(worktree / "a.txt", "settled\n");
    auto settled = call("git_resolve_conflict", worktree, {{"file_path", "a.txt"}, {"strategy", "accept"}});
    ASSERT_TRUE(settled) << settled.error();
    auto finished = call(c.finish, worktree, c.finish_args);
    ASSERT_TRUE(finished) << finished.error();
    if (c.merges) {
      EXPECT_EQ(run_git(worktree, {"log", "-1", "--format=%P"}), mine + " " + theirs + "\n");
    } else {
      EXPECT_EQ(run_git(worktree, {"rev-parse", "HEAD~1"}), theirs + "\n");
    }
    EXPECT_EQ(run_git(worktree, {"diff", "--name-only", "HEAD~1", "HEAD"}), "a.txt\n");
    EXPECT_EQ(run_git(worktree, {"show", "HEAD:a.txt"}), "settled\n");
    EXPECT_EQ(run_git(worktree, {"show", "HEAD:README.md"}), "hello\n");
  }
}

}  // namespace
}  // namespace quaverlin::commands
