// The checkpoints a publish covers, read from a repository's commits: kinds
// and bodies, oldest first, from the target back to the last published one.

#include <gtest/gtest.h>

#include "environment/git_cli.hpp"
#include "git_messages/publish_range.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::git_messages {
namespace {

class PublishRange : public ::testing::Test {
 protected:
  void SetUp() override {
    git({"init", "-q", "-b", "main", repo().string()});
    base = commit("Initial import\n");
    first = commit("Add login\n\nChecks the password.\n\nQuaverlin-Kind: manual\nQuaverlin-Session: s1\n");
    second = commit("Quick save\n\nQuaverlin-Kind: wip\n");
    third = commit("Handle empty passwords\n\n  Two lines\nof body \n\nQuaverlin-Kind:  manual \n");
  }
  std::filesystem::path repo() const { return dir.path() / "repo"; }
  std::string git(std::vector<std::string> args) {
    environment::GitRun run;
    run.cwd = dir.path();
    run.args = {"-c", "user.name=T", "-c", "user.email=t@example.com"};
    run.args.insert(run.args.end(), args.begin(), args.end());
    auto out = environment::run_git(run);
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_text : out.error().text());
    std::string text = out ? out->stdout_text : std::string();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string commit(const std::string& message) {
    git({"-C", repo().string(), "commit", "-q", "--allow-empty", "--cleanup=verbatim", "-m", message});
    return git({"-C", repo().string(), "rev-parse", "HEAD"});
  }
  static std::vector<std::string> kinds_and_bodies(const std::vector<agents::PublishCheckpoint>& range) {
    std::vector<std::string> out;
    for (const auto& c : range) out.push_back(c.kind + "|" + c.body.value_or("<none>"));
    return out;
  }

  quaverlin::testing::TempDir dir;
  std::string base, first, second, third;
};

TEST_F(PublishRange, WalksBackToTheLastPublishedCheckpointOrTheFirstCommitThatIsNone) {
  struct Case {
    std::string target;
    std::optional<std::string> last;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {third, std::nullopt, {"manual|Checks the password.", "wip|<none>", "manual|Two lines\nof body"}},
      {third, first, {"wip|<none>", "manual|Two lines\nof body"}},
      {third, third, {}},
      {second, std::nullopt, {"manual|Checks the password.", "wip|<none>"}},
      {base, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto range = collect_checkpoints_in_publish_range(repo(), c.target, c.last);
    ASSERT_TRUE(range) << range.error().text();
    EXPECT_EQ(kinds_and_bodies(*range), c.expected) << c.target << " after " << c.last.value_or("-");
  }
}

TEST_F(PublishRange, IdsThatAreNoObjectIdsAndMissingRepositoriesFail) {
  auto bad_target = collect_checkpoints_in_publish_range(repo(), "HEAD~1", std::nullopt);
  ASSERT_FALSE(bad_target);
  EXPECT_TRUE(bad_target.error().text().starts_with("target_checkpoint_id HEAD~1 is not a valid git oid: "))
      << bad_target.error().text();
  auto bad_last = collect_checkpoints_in_publish_range(repo(), third, std::string("--all"));
  ASSERT_FALSE(bad_last);
  EXPECT_TRUE(bad_last.error().text().starts_with("last_published_checkpoint_id is not a valid git oid: "));
  auto missing = collect_checkpoints_in_publish_range(dir.path() / "nowhere", third, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("open substrate bare repo: ")) << missing.error().text();
}

TEST(PublishCheckpointMessage, ATrailerWithNothingAfterItIsNoCheckpoint) {
  EXPECT_FALSE(publish_checkpoint_from_message("Subject\n\nQuaverlin-Kind:   \n"));
  EXPECT_FALSE(publish_checkpoint_from_message("Subject\n\n Quaverlin-Kind: manual\n"));
  auto found = publish_checkpoint_from_message("Subject\r\n\r\nBody\r\nQuaverlin-Kind: merge\r\n");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, "merge");
  EXPECT_EQ(found->body, "Body");
}

}  // namespace
}  // namespace quaverlin::git_messages
