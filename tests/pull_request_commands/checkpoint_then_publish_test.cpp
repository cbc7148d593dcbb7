// A checkpoint's deferred push of the session's refs and a publish made
// right after it, against a real origin over HTTP: both push the session's
// refs, and neither may leave the branch ahead of the session's record of
// what it published.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "checkpoint_commands/session_ref_pushes.hpp"
#include "checkpoint_commands/session_services.hpp"
#include "projects/publish_session.hpp"
#include "pull_request_commands/lifecycle_fixture.hpp"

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
  const auto pushes = checkpoint_commands::session_ref_pushes(project.state());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pushes->pending() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(pushes->pending(), 0U);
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

}  // namespace
}  // namespace quaverlin::pull_request_commands
