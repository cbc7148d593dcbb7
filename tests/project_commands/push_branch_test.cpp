// Pushing a project branch over the web remote to an origin served over
// HTTP: a new or advanced branch goes up with its upstream recorded; a branch
// that moved on origin is refused and left as it was there.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "environment/credentials.hpp"
#include "environment/remote_deadline.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/push_project_branch.hpp"

namespace quaverlin::project_commands {
namespace {

using web_remote::json_string;

class PushProjectBranch : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.add_origin_repo("widget");
    auto cloned = fx_.run(R"({"op":"request","conn":"a","command":"clone_repository","params":{"clone_url":)" +
                          json_string(fx_.origin->url("acme/widget.git")) + R"(,"owner":"acme","repo_name":"widget"}})")
                      .as_array();
    const auto* result = cloned.at(1).find("result");
    ASSERT_NE(result, nullptr) << text(cloned.at(1));
    project_id_ = result->find("id")->as_string();
    bare_ = fx_.root() / "repos" / "acme" / "widget";
  }

  // A commit on top of `parent` in the project's repository, on `branch`.
  std::string commit_on(const std::string& branch, const std::string& parent, const std::string& message) {
    const std::string id = git_out(bare_, {"commit-tree", parent + "^{tree}", "-p", parent, "-m", message});
    git_out(bare_, {"update-ref", "refs/heads/" + branch, id});
    return id;
  }

  std::string push(const std::string& params) {
    return text(fx_.run(R"({"op":"request","conn":"a","command":"push_project_branch","params":)" + params + "}")
                    .as_array()
                    .at(1));
  }
  std::string push_branch(const std::string& branch) {
    return push(R"({"project_id":)" + json_string(project_id_) + R"(,"branch":)" + json_string(branch) + "}");
  }

  ProjectRemote fx_;
  std::string project_id_;
  std::filesystem::path bare_;
};

TEST_F(PushProjectBranch, PushesANewBranchAndRecordsItsUpstream) {
  const std::string tip = commit_on("topic", "main", "topic work");
  EXPECT_EQ(push_branch("topic"), R"({"id":1,"result":null})");
  EXPECT_EQ(git_out(fx_.origin_repo("widget"), {"rev-parse", "refs/heads/topic"}), tip);
  EXPECT_EQ(git_out(bare_, {"rev-parse", "refs/remotes/origin/topic"}), tip);
  EXPECT_EQ(git_out(bare_, {"config", "branch.topic.remote"}), "origin");
  EXPECT_EQ(git_out(bare_, {"config", "branch.topic.merge"}), "refs/heads/topic");

  // A later commit fast-forwards origin's branch.
  const std::string next = commit_on("topic", tip, "more topic work");
  EXPECT_EQ(push_branch("topic"), R"({"id":1,"result":null})");
  EXPECT_EQ(git_out(fx_.origin_repo("widget"), {"rev-parse", "refs/heads/topic"}), next);
}

TEST_F(PushProjectBranch, ABranchThatMovedOnOriginIsRefusedNotReplaced) {
  auto outside = testing::RepoBuilder::clone(fx_.origin->url("acme/widget.git"), fx_.root() / "outside");
  const std::string theirs = outside.commit_file("theirs.txt", "theirs\n", "someone else's work");
  outside.git({"push", "--quiet", "origin", "main"});
  const std::string ours = commit_on("main", "main", "our work");

  const std::string answer = push_branch("main");
  EXPECT_NE(answer.find("\"error\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("NotFastForward"), std::string::npos) << answer;
  EXPECT_EQ(git_out(fx_.origin_repo("widget"), {"rev-parse", "refs/heads/main"}), theirs);
  EXPECT_EQ(git_out(bare_, {"rev-parse", "refs/heads/main"}), ours);
}

TEST_F(PushProjectBranch, BadInputIsRefusedBeforeAnyPush) {
  const std::string before = git_out(fx_.origin_repo("widget"), {"for-each-ref"});
  EXPECT_EQ(push_branch("no-such-branch").find(R"({"id":1,"error":"Git error: Failed to resolve local branch tip)"), 0U)
      << push_branch("no-such-branch");
  for (const std::string name : {"main:refs/heads/other", "+main", "-x", "", "a..b", "refs/*"}) {
    EXPECT_EQ(push_branch(name), R"({"id":1,"error":"Invalid operation: Invalid branch name: )" + name + R"("})")
        << name;
  }
  EXPECT_EQ(push(R"({"project_id":"nope","branch":"main"})"),
            R"({"id":1,"error":"Not found: Project not found: nope"})");
  EXPECT_EQ(push(R"({"project_id":)" + json_string(project_id_) + R"(,"branch_name":"main"})"),
            R"({"id":1,"error":"param 'branch': invalid type: null, expected a string"})");
  EXPECT_EQ(git_out(fx_.origin_repo("widget"), {"for-each-ref"}), before);
}

// An origin that takes the connection and then says nothing ends the push
// with an error that says so, instead of a push the user waits on for good.
TEST_F(PushProjectBranch, AnOriginThatGoesSilentEndsThePushWithAClearError) {
  using namespace std::chrono_literals;
  const std::string tip = commit_on("topic", "main", "topic work");
  {
    // The short silence holds only for the stalled push; the push after it
    // runs under the real limit, as a user's would.
    environment::set_default_remote_silence_for_testing(300ms);
    struct Reset {
      ~Reset() { environment::set_default_remote_silence_for_testing(std::nullopt); }
    } reset;
    fx_.origin->stall(true);
    auto pushed = std::async(std::launch::async, [&] {
      return projects::push_project_branch(fx_.state(), project_id_, "topic",
                                           environment::account_token(std::nullopt));
    });
    const bool ended = pushed.wait_for(30s) == std::future_status::ready;
    fx_.origin->stall(false);
    ASSERT_TRUE(ended) << "the push went on waiting for a silent origin";
    const auto answer = pushed.get();
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().display().find("sent nothing for 0.3 s"), std::string::npos)
        << answer.error().display();
  }
  EXPECT_EQ(git_out(fx_.origin_repo("widget"), {"for-each-ref", "refs/heads/topic"}), "");
  EXPECT_EQ(push_branch("topic"), R"({"id":1,"result":null})");
  EXPECT_EQ(git_out(fx_.origin_repo("widget"), {"rev-parse", "refs/heads/topic"}), tip);
}

}  // namespace
}  // namespace quaverlin::project_commands
