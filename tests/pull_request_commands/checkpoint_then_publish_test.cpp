// A checkpoint's deferred push of the session's refs and a publish made
// right after it, against a real origin over HTTP: both push the session's
// refs, and neither may leave the branch ahead of the session's record of
// what it published.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "checkpoint_commands/session_services.hpp"
#include "db/session_state.hpp"
#include "projects/publish_session.hpp"
#include "pull_request_commands/lifecycle_fixture.hpp"
#include "pull_request_commands/pull_request_lifecycle.hpp"
#include "substrate/publish/publish_line.hpp"

namespace quaverlin::pull_request_commands {
namespace {

using project_commands::git_out;
using project_commands::kSessionId;
using testing::LifecycleProject;

TEST(CheckpointThenPublish, BackToBackNeverWedgesTheSession) {
  LifecycleProject project;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string tip = project.checkpoint("feature.txt", "round " + std::to_string(round) + "\n");
    checkpoint_commands::push_session_substrate_refs(project.state(), kSessionId, "checkpoint");
    auto published = projects::publish_session(project.state(), kSessionId, false, {});
    ASSERT_TRUE(published) << published.error().display();
    EXPECT_EQ(project.origin_rev("refs/heads/feature/x"), tip);
    EXPECT_EQ(git_out(project.source.bare, {"rev-parse", "refs/quaverlin/sessions/" +
                                                             project.source.sid + "/published"}),
              tip);
  }
  // Once the deferred pushes ended, origin holds the session's record of
  // what it published.
  project.settle_pushes();
  const std::string published = "refs/quaverlin/sessions/" + project.source.sid + "/published";
  EXPECT_EQ(project.origin_rev(published), git_out(project.source.bare, {"rev-parse", published}));
}

TEST(CheckpointThenPublish, ARefusedBranchReadsAsTheForgeSaysIt) {
  LifecycleProject project;
  const auto hook = project.origin_repo() / "hooks" / "pre-receive";
  std::filesystem::create_directories(hook.parent_path());
  {
    std::ofstream out(hook);
    out << "#!/bin/sh\nwhile read old new ref; do\n  [ \"$ref\" = refs/heads/feature/x ] && "
           "{ echo 'GH006: Protected branch update failed for refs/heads/feature/x.' >&2; exit 1; }\ndone\nexit 0\n";
  }
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  project.checkpoint("feature.txt", "feature\n");
  auto refused = projects::publish_session(project.state(), kSessionId, false, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Git error: Origin refused the branch 'feature/x': GH006: Protected branch update failed for "
            "refs/heads/feature/x.");
  EXPECT_EQ(project.origin_rev("refs/heads/feature/x"), "");
}

// An origin whose policy keeps out the program's own refs takes the branch
// alone: the publish stands as origin's branch does, and the session's
// records stay here until a later push of them is taken.
TEST(CheckpointThenPublish, AnOriginRefusingOnlyTheSessionsRecordsTakesThePublish) {
  LifecycleProject project;
  // Per ref, unlike pre-receive, which refuses the whole push.
  const auto hook = project.origin_repo() / "hooks" / "update";
  std::filesystem::create_directories(hook.parent_path());
  {
    std::ofstream out(hook);
    out << "#!/bin/sh\ncase \"$1\" in refs/quaverlin/*) echo \"custom refs are not allowed: $1\" >&2; exit 1;; "
           "esac\nexit 0\n";
  }
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  const std::string published_ref = "refs/quaverlin/sessions/" + project.source.sid + "/published";
  const std::string log_ref = "refs/quaverlin/sessions/" + project.source.sid + "/publish-log";
  for (const char* file : {"feature.txt", "more.txt"}) {
    SCOPED_TRACE(file);
    const std::string tip = project.checkpoint(file, "work\n");
    const std::size_t told = project.events->count({"session:published"});
    auto published = projects::publish_session(project.state(), kSessionId, false, {});
    ASSERT_TRUE(published) << published.error().display();
    EXPECT_EQ(project.origin_rev("refs/heads/feature/x"), tip);
    EXPECT_EQ(git_out(project.source.bare, {"rev-parse", published_ref}), tip);
    EXPECT_EQ(git_out(project.source.bare, {"rev-parse", "refs/remotes/origin/feature/x"}), tip);
    EXPECT_TRUE(git_out(project.source.bare, {"log", "-1", "--format=%P", log_ref}).ends_with(tip))
        << "the log holds the publish";
    EXPECT_EQ(project.origin_rev("refs/quaverlin/"), "");
    {
      auto db = project.db();
      auto row = db::fetch_session_transactional_state(*db.pool, kSessionId);
      ASSERT_TRUE(row && *row);
      EXPECT_EQ((*row)->last_published_checkpoint_id, tip);
    }
    EXPECT_EQ(project.events->order({"session:published"}, told + 1).size(), told + 1);
  }
  // The records go again with the session's next push, which reports
  // origin's refusal as its own.
  auto pushed = substrate::publish::push_session_refs(project.source.bare, project.source.sid, {});
  ASSERT_FALSE(pushed);
  EXPECT_NE(pushed.error().message.find(published_ref + ": hook declined"), std::string::npos)
      << pushed.error().message;
  // Origin's branch is what the session published: the merge goes.
  const std::string tip = git_out(project.source.bare, {"rev-parse", published_ref});
  auto merged = merge_to_parent(project.state(), kSessionId, "main", std::nullopt, std::nullopt);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(merged->commit_id, std::optional<std::string>(tip));
  EXPECT_EQ(project.origin_rev("refs/heads/main"), tip);
}

}  // namespace
}  // namespace quaverlin::pull_request_commands
