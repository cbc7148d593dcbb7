#include "environment/commands/git_commands.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <gmock/gmock.h>

#include "environment/commands/promotion.hpp"
#include "git_test.hpp"
#include "records/record.hpp"
#include "environment/remote_deadline.hpp"
#include "support/git_http_server.hpp"
#include "support/slow_remote.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::RepoBuilder;
namespace cmd = environment::commands;

using GitCommandTest = GitTest;

TEST_F(GitCommandTest, EveryCommandOpensExactlyItsPath) {
  auto missing = dir("nothing-here").string();
  EXPECT_THAT(error_text(cmd::git_commit(missing, "m", std::nullopt)), StartsWith("Failed to open repository: "));
  EXPECT_THAT(error_text(cmd::git_resolve_conflict(missing, "a", "Ours")), StartsWith("Failed to open repository: "));
  EXPECT_THAT(error_text(cmd::git_remote_url(missing)), StartsWith("Failed to open repository: "));
}

TEST_F(GitCommandTest, AnswersTheSmallQuestionsOfTheViews) {
  auto builder = make_repo();
  std::string path = builder.path().string();
  EXPECT_EQ(cmd::git_remote_url(path).value(), std::nullopt);
  auto branches = cmd::git_detect_branches(path).value();
  EXPECT_EQ(records::to_json(branches), R"(["main",null])");
  EXPECT_EQ(records::to_json(cmd::git_get_user_config(path).value()), R"({"name":null,"email":null})");
  ASSERT_TRUE(cmd::git_set_user_config(path, std::string("Jane"), std::nullopt));
  EXPECT_EQ(cmd::git_get_user_config(path).value(), (GitUserConfig{"Jane", std::nullopt}));
  EXPECT_EQ(records::to_json(cmd::git_file_info(path, "README.md").value()), R"({"size":6,"is_binary":false})");
  EXPECT_EQ(cmd::git_read_binary_file(path, "README.md").value(), "aGVsbG8K");
  builder.write("new.txt", "n\n");
  builder.git({"add", "new.txt"});
  std::string with = cmd::git_commit(path, "With a session", std::string("session-1")).value();
  EXPECT_EQ(builder.rev("HEAD"), with);
}

TEST_F(GitCommandTest, ResolvesConflictsAndCompletesTheMergeWithTheGivenMessage) {
  auto builder = make_repo();
  builder.git({"checkout", "-q", "-b", "other"});
  builder.commit_file("README.md", "theirs\n", "Theirs");
  builder.checkout("main");
  builder.commit_file("README.md", "ours\n", "Ours");
  std::string path = builder.path().string();
  auto state = [&] { return records::to_json(cmd::git_get_merge_state(path).value()); };
  EXPECT_EQ(state(), R"({"state":"clean","conflicted_files":[]})");
  EXPECT_EQ(error_text(cmd::git_merge_branch(path, "other")), "CONFLICT: Merge has conflicts that need to be resolved.");
  EXPECT_THAT(cmd::git_get_conflicts(path).value(), ElementsAre("README.md"));
  EXPECT_EQ(state(), R"({"state":"merge","conflicted_files":["README.md"]})");
  EXPECT_THAT(error_text(cmd::git_resolve_conflict(path, "README.md", "Ours")),
              HasSubstr("Unknown conflict resolution strategy: 'Ours'"));
  ASSERT_TRUE(cmd::git_resolve_conflict(path, "README.md", "ours"));
  // Settled, not yet committed: still a merge, with nothing left to settle.
  EXPECT_EQ(state(), R"({"state":"merge","conflicted_files":[]})");
  std::string merged = cmd::git_complete_merge(path, "").value();
  EXPECT_EQ(state(), R"({"state":"clean","conflicted_files":[]})");
  EXPECT_EQ(builder.git({"log", "-1", "--format=%B", merged}), "\n");
  EXPECT_EQ(error_text(cmd::git_abort_merge(path)), "No merge in progress");
}

// Without a remote named origin the local base is merged, whatever other
// remotes exist; with origin its remote-tracking copy is, and a missing copy
// fails without falling back to the local branch.
TEST_F(GitCommandTest, MergeFromBaseTakesOriginsCopyOrElseTheLocalBranch) {
  auto builder = make_repo();
  builder.git({"checkout", "-q", "-b", "work"});
  builder.checkout("main");
  std::string local_main = builder.commit_file("base.txt", "b\n", "Base moved");
  builder.checkout("work");
  builder.git({"remote", "add", "upstream", dir("nowhere").string()});
  const std::string path = builder.path().string();
  EXPECT_EQ(cmd::git_merge_from_base(path, "main").value(), local_main);
  EXPECT_EQ(builder.rev("work"), local_main);

  builder.git({"remote", "add", "origin", dir("nowhere").string()});
  builder.checkout("main");
  builder.commit_file("more.txt", "m\n", "Local only");
  builder.checkout("work");
  EXPECT_FALSE(cmd::git_merge_from_base(path, "main"));
  EXPECT_EQ(builder.rev("work"), local_main) << "no fall-back to the local branch";
}

// Under `root`: a bare repository with main one commit ahead of two linked
// work trees, a and b, each on its own branch; and another repository of the
// same history.
class RepointedWorkTreeTest : public GitTest {
 protected:
  struct Layout {
    std::filesystem::path bare, other, a, b;
  };
  Layout build(const std::string& root) {
    const Layout at{dir(root) / "bare.git", dir(root) / "other.git", dir(root) / "a", dir(root) / "b"};
    auto seed = make_repo(root + "/seed");
    seed.commit_file("base.txt", "moved\n", "Base moved");
    for (const auto& copy : {at.bare, at.other}) {
      testing::run_git(dir(root), {"clone", "-q", "--bare", seed.path().string(), copy.string()});
    }
    testing::run_git(at.bare, {"worktree", "add", "-q", "-b", "session-a", at.a.string(), "main~1"});
    testing::run_git(at.bare, {"worktree", "add", "-q", "-b", "session-b", at.b.string(), "main~1"});
    return at;
  }
  static void overwrite(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  // Every ref of `repo` with what it points at.
  static std::string refs_of(const std::filesystem::path& repo) {
    return testing::run_git(repo, {"for-each-ref", "--format=%(refname) %(objectname)"});
  }
};

// What an agent in work tree a may rewrite: its `.git` file, or the
// `commondir` file of its own git folder. The program's git refuses the tree
// instead of committing or merging where the files now lead, and reports why.
TEST_F(RepointedWorkTreeTest, AWorkTreeLedElsewhereIsRefusedAndTheOtherIsUntouched) {
  struct Case {
    const char* name;
    std::function<void(const Layout&)> repoint;
    const char* refusal;
  };
  const std::vector<Case> cases{
      {"dotgit", [](const Layout& at) { overwrite(at.a / ".git", "gitdir: " + (at.bare / "worktrees" / "b").string() + "\n"); },
       "is registered for"},
      {"commondir", [](const Layout& at) { overwrite(at.bare / "worktrees" / "a" / "commondir", at.other.string() + "\n"); },
       "which the repository"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout at = build(c.name);
    // b has staged work of its own.
    auto b = testing::RepoBuilder::open(at.b);
    b.write("b-only.txt", "b\n");
    b.git({"add", "b-only.txt"});
    const std::string before = refs_of(at.bare) + refs_of(at.other);
    c.repoint(at);

    const std::string a = at.a.string();
    EXPECT_THAT(error_text(cmd::git_commit(a, "Agent's commit", std::nullopt)), HasSubstr(c.refusal));
    EXPECT_THAT(error_text(cmd::git_merge_branch(a, "main")), HasSubstr(c.refusal));
    EXPECT_THAT(error_text(cmd::git_integrate_from_base(a, "main")), HasSubstr(c.refusal));
    EXPECT_THAT(error_text(cmd::git_resolve_conflict(a, "b-only.txt", "ours")), HasSubstr(c.refusal));
    EXPECT_THAT(error_text(cmd::git_read_binary_file(a, "b-only.txt")), HasSubstr(c.refusal));
    EXPECT_EQ(refs_of(at.bare) + refs_of(at.other), before) << "no branch moved anywhere";
    EXPECT_EQ(b.git({"diff", "--cached", "--name-only"}), "b-only.txt\n") << "b's staging is as it was";

    // The sound work tree still commits and merges.
    const std::string committed = cmd::git_commit(at.b.string(), "b's commit", std::nullopt).value();
    EXPECT_EQ(b.rev("session-b"), committed);
    const std::string merged = cmd::git_merge_branch(at.b.string(), "main").value();
    EXPECT_EQ(b.rev("session-b"), merged);
    EXPECT_EQ(b.git({"merge-base", "--is-ancestor", "main", "session-b"}), "");
  }
}

// An origin served over smart HTTP with main and dev, and a clone of it whose
// HEAD is detached so that no branch is checked out.
class PromotionTest : public GitTest {
 protected:
  PromotionTest()
      : origin_(RepoBuilder::init_bare(dir("served/app.git"))),
        server_({dir("served"), "127.0.0.1", testing::BasicCredentials{"x", "promo-token"}}) {
    auto seed = make_repo("seed");
    seed.branch("dev");
    seed.git({"push", "-q", origin_.path().string(), "main", "dev"});
    work_ = std::make_unique<RepoBuilder>(RepoBuilder::clone(origin_.path().string(), dir("work")));
    work_->git({"remote", "set-url", "origin", server_.url("app.git")});
    work_->git({"branch", "-q", "dev", "origin/dev"});
    work_->git({"checkout", "-q", "--detach"});
    work_->set_config("user.name", "Promoter");
    work_->set_config("user.email", "promoter@example.test");
    upstream_ = std::make_unique<RepoBuilder>(RepoBuilder::clone(origin_.path().string(), dir("upstream")));
  }

  // Someone else pushes a commit to `branch` on origin.
  std::string push_upstream(const std::string& branch, const std::string& file, const std::string& content) {
    upstream_->git({"checkout", "-q", "-B", branch, "origin/" + branch});
    upstream_->commit_file(file, content, "Upstream change on " + branch);
    upstream_->git({"push", "-q", "origin", branch});
    upstream_->git({"fetch", "-q", "origin"});
    return upstream_->rev(branch);
  }

  Result<cmd::PromoteResult> promote(const std::string& source, const std::string& target) {
    return cmd::git_promote_branch(work_->path().string(), source, target,
                                   account_token(GitCredentials{"127.0.0.1", "promo-token"}), std::nullopt, {});
  }

  RepoBuilder origin_;
  testing::GitHttpServer server_;
  std::unique_ptr<RepoBuilder> work_;
  std::unique_ptr<RepoBuilder> upstream_;
};

TEST_F(PromotionTest, FastForwardsTheTargetAndPushesIt) {
  std::string dev = push_upstream("dev", "feature.txt", "f\n");
  auto result = promote("dev", "main");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, (cmd::PromoteResult{"fast_forward", dev}));
  EXPECT_EQ(origin_.rev("main"), dev);
  EXPECT_EQ(records::to_json(*result), R"({"merge_type":"fast_forward","commit_oid":")" + dev + "\"}");
}

TEST_F(PromotionTest, MergesDivergedBranchesAndReportsUpToDateAfterwards) {
  std::string dev = push_upstream("dev", "feature.txt", "f\n");
  std::string main = push_upstream("main", "hotfix.txt", "h\n");
  auto result = promote("dev", "main");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->merge_type, "merge");
  EXPECT_EQ(origin_.rev("main"), result->commit_oid);
  EXPECT_EQ(origin_.git({"log", "-1", "--format=%P", "main"}), main + " " + dev + "\n");
  auto again = promote("dev", "main");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, (cmd::PromoteResult{"up_to_date", result->commit_oid}));
}

TEST_F(PromotionTest, AConflictMergesNothing) {
  push_upstream("dev", "README.md", "dev side\n");
  std::string main = push_upstream("main", "README.md", "main side\n");
  EXPECT_EQ(error_text(promote("dev", "main")), "CONFLICT: Merge has conflicts that need to be resolved.");
  EXPECT_EQ(origin_.rev("main"), main);
  EXPECT_EQ(work_->rev("main"), main);
}

TEST_F(PromotionTest, CreatesATargetThatOnlyOriginHasAndRefusesOneThatNobodyHas) {
  work_->git({"branch", "-D", "dev"});
  std::string dev = push_upstream("dev", "feature.txt", "f\n");
  push_upstream("main", "m.txt", "m\n");
  auto result = promote("main", "dev");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(work_->rev("dev^1"), dev);
  EXPECT_THAT(error_text(promote("main", "nowhere")),
              StartsWith("Target branch 'nowhere' not found locally or in remote: Git error: Remote branch "
                         "'origin/nowhere' not found: "));
}

// A project's repository keeps branches only for its bases: any other
// branch of origin is promoted as origin has it, without a branch of it here.
TEST_F(PromotionTest, PromotesASourceThatOnlyOriginHas) {
  upstream_->git({"checkout", "-q", "-b", "next", "origin/main"});
  upstream_->commit_file("next.txt", "n\n", "Next");
  upstream_->git({"push", "-q", "origin", "next"});
  const std::string next = upstream_->rev("next");
  auto result = promote("next", "main");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, (cmd::PromoteResult{"fast_forward", next}));
  EXPECT_EQ(origin_.rev("main"), next);
  EXPECT_EQ(work_->git({"branch", "--list", "next"}), "");
}

// Without a fresh view of origin the branches would be judged, and merged,
// against stale tracking refs, and the push would then fail after the merge.
TEST_F(PromotionTest, AnOriginThatCannotBeFetchedPromotesNothing) {
  const std::string dev = push_upstream("dev", "feature.txt", "f\n");
  work_->git({"fetch", "-q", origin_.path().string(), "+refs/heads/*:refs/remotes/origin/*"});
  work_->git({"branch", "-q", "-f", "dev", "origin/dev"});
  const std::string main = work_->rev("main");
  work_->git({"remote", "set-url", "origin", "http://127.0.0.1:1/app.git"});
  EXPECT_THAT(error_text(promote("dev", "main")), StartsWith("Failed to fetch remote 'origin': "));
  EXPECT_EQ(work_->rev("main"), main);
  EXPECT_NE(origin_.rev("main"), dev);
}

// An origin that takes the connection and then says nothing ends the
// promotion with an error that says so, at the fetch (nothing merged) and at
// the push (the local target put back, as for any failed push).
TEST_F(PromotionTest, AnOriginThatGoesSilentEndsThePromotionWithAClearError) {
  using namespace std::chrono_literals;
  const std::string dev = push_upstream("dev", "feature.txt", "f\n");
  environment::set_default_remote_silence_for_testing(300ms);
  struct Reset {
    ~Reset() { environment::set_default_remote_silence_for_testing(std::nullopt); }
  } reset;
  const auto promote_within_limits = [&] {
    auto promoted = std::async(std::launch::async, [&] { return promote("dev", "main"); });
    const bool ended = promoted.wait_for(30s) == std::future_status::ready;
    server_.stall(false);
    EXPECT_TRUE(ended) << "the promotion went on waiting for a silent origin";
    return error_text(promoted.get());
  };

  const std::string main = work_->rev("main");
  server_.stall(true);
  EXPECT_THAT(promote_within_limits(), AllOf(StartsWith("Failed to fetch remote 'origin': "),
                                             HasSubstr("sent nothing for 0.3 s")));
  EXPECT_EQ(work_->rev("main"), main);
  EXPECT_NE(origin_.rev("main"), dev);

  testing::SilentRemote silent;
  work_->set_config("remote.origin.pushurl", silent.url("app.git"));
  EXPECT_THAT(promote_within_limits(),
              AllOf(StartsWith("The merge may not have reached origin, and the local 'main' is as it was: "),
                    HasSubstr("sent nothing for 0.3 s"), HasSubstr("Promote again")));
  EXPECT_EQ(work_->rev("main"), main);
  EXPECT_NE(origin_.rev("main"), dev);
}

TEST_F(PromotionTest, RefusesBranchesThatDoNotMatchOrigin) {
  work_->git({"branch", "-q", "local-only", "main"});
  EXPECT_EQ(error_text(promote("local-only", "main")), "Branch 'local-only' has no remote counterpart");
  // A branch checked out and behind origin is neither moved nor promoted.
  work_->git({"checkout", "-q", "dev"});
  push_upstream("dev", "feature.txt", "f\n");
  EXPECT_EQ(error_text(promote("dev", "main")), "Local 'dev' is 1 commit(s) behind origin — fetch first");
}

TEST_F(PromotionTest, ABaseBranchWithUnpushedCommitsIsReportedNotReset) {
  work_->git({"checkout", "-q", "main"});
  work_->commit_file("local.txt", "l\n", "Unpushed work");
  work_->git({"checkout", "-q", "--detach"});
  std::string local = work_->rev("main");
  EXPECT_EQ(error_text(promote("dev", "main")), "Local 'main' has 1 commit(s) not on origin — push or reset first");
  EXPECT_EQ(work_->rev("main"), local);
}

// A merge origin did not take is not kept here: a target left ahead of
// origin would refuse every later promotion into it.
TEST_F(PromotionTest, APushTheOriginRefusesLeavesTheTargetAsItWasAndTheNextPromotionGoes) {
  std::string dev = push_upstream("dev", "feature.txt", "f\n");
  const std::string main = work_->rev("main");
  testing::reject_pushes(origin_.path());
  EXPECT_EQ(error_text(promote("dev", "main")),
            "The merge was not pushed, and the local 'main' is as it was: Git error: Push rejected by remote: "
            "refs/heads/main: pre-receive hook declined");
  EXPECT_EQ(work_->rev("main"), main);
  EXPECT_EQ(origin_.rev("main"), main);

  std::filesystem::remove(origin_.path() / "hooks" / "pre-receive");
  auto promoted = promote("dev", "main");
  ASSERT_TRUE(promoted) << promoted.error().display();
  EXPECT_EQ(*promoted, (cmd::PromoteResult{"fast_forward", dev}));
  EXPECT_EQ(origin_.rev("main"), dev);
}

// A commit made on the target while its push was refused (here by origin's
// hook, as a release commit would be) stays: the target is not put back, and
// the error names the commit it was left at.
TEST_F(PromotionTest, APushRefusedAfterTheTargetMovedOnKeepsTheNewerCommit) {
  push_upstream("dev", "feature.txt", "f\n");
  const std::string main = work_->rev("main");
  const auto hook = origin_.path() / "hooks" / "pre-receive";
  {
    std::ofstream out(hook, std::ios::trunc);
    out << "#!/bin/sh\n"
           "env -i PATH=\"$PATH\" GIT_AUTHOR_NAME=R GIT_AUTHOR_EMAIL=r@example.test GIT_COMMITTER_NAME=R "
           "GIT_COMMITTER_EMAIL=r@example.test sh -c '\n"
           "  g=\"git --git-dir=" << (work_->path() / ".git").string() << "\"\n"
           "  tip=$($g rev-parse refs/heads/main) &&\n"
           "  next=$($g commit-tree \"$tip^{tree}\" -p \"$tip\" -m Release) &&\n"
           "  $g update-ref refs/heads/main \"$next\" \"$tip\"' >&2\n"
           "exit 1\n";
  }
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  const std::string error = error_text(promote("dev", "main"));
  const std::string later = work_->rev("main");
  EXPECT_EQ(work_->rev("main^"), work_->rev("origin/dev"));
  EXPECT_EQ(work_->git({"log", "-1", "--format=%s", "main"}), "Release\n");
  EXPECT_EQ(error, "The merge was not pushed, and the local 'main' moved on meanwhile and stays at " +
                       later.substr(0, 12) + ": Git error: Push rejected by remote: refs/heads/main: pre-receive hook "
                       "declined");
  EXPECT_EQ(origin_.rev("main"), main);
}

// Moving a branch under a work tree that has it checked out would leave that
// tree's index at the old tip, and its next commit would undo the promotion.
TEST_F(PromotionTest, RefusesATargetCheckedOutInAWorkTree) {
  std::string main = work_->rev("main");
  work_->git({"worktree", "add", "-q", dir("linked").string(), "main"});
  push_upstream("dev", "feature.txt", "f\n");
  std::string expected = "Target branch 'main' is checked out in the work tree at " + dir("linked").string() +
                         ": switch that work tree to another branch, or merge there";
  EXPECT_EQ(error_text(promote("dev", "main")), expected);
  EXPECT_EQ(work_->rev("main"), main);
  EXPECT_EQ(origin_.rev("main"), main);

  work_->git({"worktree", "remove", dir("linked").string()});
  work_->git({"checkout", "-q", "main"});
  EXPECT_EQ(error_text(promote("dev", "main")),
            "Target branch 'main' is checked out in the work tree at " + work_->path().string() +
                ": switch that work tree to another branch, or merge there");
  EXPECT_EQ(origin_.rev("main"), main);
  EXPECT_EQ(error_text(promote("dev", "--upload-pack=x")), "Invalid branch name: '--upload-pack=x'");
}

TEST_F(PromotionTest, ListsTargetBranchesSharingHistoryAndLocalOnlyOnes) {
  upstream_->git({"checkout", "-q", "--orphan", "quaverlin/config"});
  upstream_->commit_file(".zorv/project.yaml", "version: 1\n", "Config");
  upstream_->git({"push", "-q", "origin", "quaverlin/config", "main:feature/x"});
  work_->git({"fetch", "-q", origin_.path().string(), "+refs/heads/*:refs/remotes/origin/*"});
  for (const char* local : {"experiment", "quaverlin/tmp", "feature/y", "featured", "Main"}) {
    work_->git({"branch", "-q", local, "main"});
  }
  std::vector<std::string> names;
  std::vector<bool> local_only;
  auto targets = cmd::git_list_target_branches(work_->path().string()).value();
  for (const auto& t : targets) {
    names.push_back(t.name);
    local_only.push_back(t.is_local_only);
  }
  EXPECT_THAT(names, ElementsAre("Main", "dev", "experiment", "feature/x", "featured", "main"));
  EXPECT_THAT(local_only, ElementsAre(true, false, true, false, true, false));
}

TEST_F(PromotionTest, MergesTheBaseFromOriginsCopy) {
  std::string main = push_upstream("main", "m.txt", "m\n");
  work_->git({"fetch", "-q", origin_.path().string(), "+refs/heads/*:refs/remotes/origin/*"});
  work_->git({"checkout", "-q", "dev"});
  // Not fetched through the command: origin's copy as the last fetch left it.
  EXPECT_EQ(cmd::git_merge_from_base(work_->path().string(), "main").value(), main);
  EXPECT_EQ(work_->rev("dev"), main);
}

}  // namespace
}  // namespace quaverlin::environment::test
