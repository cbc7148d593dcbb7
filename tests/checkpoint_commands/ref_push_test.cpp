// The push of a session's refs after a checkpoint: the checkpoint answers
// first, and an origin that hangs fails the push (not the checkpoint) once
// the push's deadline passed, told by "session:refs_push_status".

#include <gtest/gtest.h>

#include "checkpoint_commands/checkpoint_fixture.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

using project_commands::git_out;
using project_commands::text;

// The session's refs on origin, names and targets: a checkpoint shows as
// the line's tip or in the name of its payload ref.
std::string origin_refs(CheckpointRemote& fx) {
  return git_out(fx.origin_repo("widget"),
                 {"for-each-ref", "--format=%(refname) %(objectname)", "refs/quaverlin/sessions/" + fx.sid + "/"});
}

std::string await_push_status() {
  return R"({"op":"await_event","conn":"a","event":"session:refs_push_status","timeout_ms":60000})";
}

TEST(SessionRefPush, HangingOriginFailsThePushAfterItsDeadlineNotTheCheckpoint) {
  CheckpointRemote fx;
  fx.state().publish_session_ref_pushes(std::make_shared<SessionRefPushes>(std::chrono::seconds(2)));
  fx.origin->stall(true);
  fx.write("a.txt", "while origin hangs\n");
  auto saved = fx.steps({CheckpointRemote::request("create_session_checkpoint", R"("title":"offline save")"),
                         CheckpointRemote::await_event("session:checkpoint_created"), await_push_status()});
  // Answered while origin still held the push's request unanswered.
  const std::string id = result_of(saved[0]).find("id")->as_string();
  ASSERT_EQ(id.size(), 40U) << text(saved[0]);
  EXPECT_EQ(saved[1].find("payload")->find("checkpointId")->as_string(), id);
  const auto& failed = *saved[2].find("payload");
  EXPECT_EQ(failed.find("sessionId")->as_string(), kSessionId) << text(saved[2]);
  EXPECT_EQ(failed.find("status")->as_string(), "failed") << text(saved[2]);
  EXPECT_NE(failed.find("error")->as_string().find("did not answer before the deadline"), std::string::npos)
      << text(saved[2]);
  // The checkpoint stands locally and is listed; origin has nothing yet.
  auto listed = fx.steps({CheckpointRemote::request("list_session_checkpoints")});
  ASSERT_EQ(result_of(listed[0]).as_array().size(), 1U);
  EXPECT_EQ(origin_refs(fx).find(id), std::string::npos);

  // Origin answers again: the next checkpoint's push carries both.
  fx.origin->stall(false);
  fx.write("a.txt", "origin is back\n");
  auto next = fx.steps({CheckpointRemote::request("create_session_checkpoint", R"("title":"online save")"),
                        await_push_status()});
  const std::string second = result_of(next[0]).find("id")->as_string();
  EXPECT_EQ(next[1].find("payload")->find("status")->as_string(), "pushed") << text(next[1]);
  EXPECT_EQ(next[1].find("payload")->find("error"), nullptr);
  fx.settle_pushes();
  const std::string on_origin = origin_refs(fx);
  EXPECT_NE(on_origin.find(id), std::string::npos) << on_origin;
  EXPECT_NE(on_origin.find(second), std::string::npos) << on_origin;
}

TEST(SessionRefPush, CheckpointsSavedWhileAPushRunsAreCarriedByOneMorePush) {
  CheckpointRemote fx;
  fx.origin->stall(true);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    fx.write("a.txt", "save " + std::to_string(i) + "\n");
    ids.push_back(save_checkpoint(fx, "save " + std::to_string(i)));
  }
  // One push waits on origin; the two asks after it are folded into one.
  EXPECT_EQ(session_ref_pushes(fx.state())->pending(), 1U);
  fx.origin->stall(false);
  fx.settle_pushes();
  const std::string on_origin = origin_refs(fx);
  for (const auto& id : ids) EXPECT_NE(on_origin.find(id), std::string::npos) << id << "\n" << on_origin;
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands
