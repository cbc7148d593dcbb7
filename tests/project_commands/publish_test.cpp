// Publishing a session over the web remote: its current checkpoint becomes
// the branch's tip on origin; a branch moved outside the system is refused.

#include <fstream>

#include <gtest/gtest.h>

#include "db/handle.hpp"
#include "db/sessions.hpp"
#include "paths/paths.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/session_create.hpp"
#include "substrate/worktree/materialize.hpp"
#include "time/clock.hpp"

namespace quaverlin::project_commands {
namespace {

using web_remote::json_string;

TEST(PublishSession, PublishesTheCurrentCheckpointAndRefusesToClobberOutsideCommits) {
  ProjectRemote fx;
  const SourceSession source = make_session(fx);
  std::ofstream(source.worktree / "feature.txt") << "feature\n";
  substrate::checkpoint::CheckpointRequest request{source.worktree, kSessionId, "feature done"};
  auto checkpoint = substrate::checkpoint::substrate_create_checkpoint(request);
  ASSERT_TRUE(checkpoint) << checkpoint.error().display();

  const std::string publish = R"({"op":"request","conn":"a","command":"publish_session_branch","params":{"session_id":)" +
                              json_string(kSessionId) + R"(,"target_checkpoint_id":)" + json_string(checkpoint->id) +
                              "}}";
  auto results = fx.run(R"({"op":"request","conn":"a","command":"publish_session_branch","params":{"session_id":)" +
                        json_string(kSessionId) + R"(,"target_checkpoint_id":"0000000"}},)" + publish + "," +
                        R"({"op":"await_event","conn":"a","event":"session:published"})")
                     .as_array();
  ASSERT_EQ(results.size(), 4U);
  EXPECT_NE(results[1].find("error")->as_string().find("is not the session's current checkpoint"), std::string::npos);
  EXPECT_EQ(text(results[2]), R"({"id":2,"result":null})");
  EXPECT_EQ(text(*results[3].find("payload")),
            R"({"sessionId":)" + json_string(kSessionId) + R"(,"checkpointId":)" + json_string(checkpoint->id) + "}");
  EXPECT_EQ(git_out(fx.origin_repo("widget"), {"rev-parse", "refs/heads/feature/x"}), checkpoint->id);

  // Someone pushes to the branch outside the system: publishing again refuses.
  auto outside = testing::RepoBuilder::clone(fx.origin->url("widget.git"), fx.root() / "outside");
  outside.checkout("feature/x");
  outside.commit_file("outside.txt", "x", "outside change");
  outside.git({"push", "--quiet", "origin", "feature/x"});
  auto again = fx.run(publish).as_array();
  ASSERT_NE(again.at(1).find("error"), nullptr) << text(again.at(1));
  EXPECT_EQ(git_out(fx.origin_repo("widget"), {"rev-parse", "refs/heads/feature/x"}), outside.rev("HEAD"));
}

}  // namespace
}  // namespace quaverlin::project_commands
