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
#include "projects/fork_session.hpp"
#include "support/git_fsck.hpp"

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

namespace quaverlin::project_commands {
namespace {

TEST(ForkSession, StartsANewSessionAtTheCheckpointOfARecordingTime) {
  ProjectRemote fx;
  const SourceSession source = make_session(fx);
  auto save = [&](const std::string& text, std::int64_t now_ms) {
    time::set_now_for_testing(time::from_unix_millis(now_ms));
    std::ofstream(source.worktree / "a.txt") << text;
    substrate::checkpoint::CheckpointRequest request{source.worktree, kSessionId, text};
    request.recording_started_at_ms = 1700000000000;
    request.recording = "{\"version\": 2, \"timestamp\": 1700000000}\n[1.0, \"o\", \"" + text + "\"]\n";
    auto row = substrate::checkpoint::substrate_create_checkpoint(request);
    time::set_now_for_testing(std::nullopt);
    if (!row) throw std::runtime_error(row.error().display());
    return row->id;
  };
  const std::string first = save("first", 1700000010000);
  save("second", 1700000020000);

  auto fork_at = [&](std::int64_t ms) {
    return R"({"op":"request","conn":"a","command":"fork_session_from_recording_time","params":{"session_id":)" +
           json_string(kSessionId) + R"(,"recording_abs_time_ms":)" + std::to_string(ms) + "}}";
  };
  auto results = fx.run(fork_at(1700000015000) + "," + fork_at(1600000000000) + "," +
                        R"({"op":"request","conn":"a","command":"fork_session_from_recording_time","params":)"
                        R"({"session_id":"nope","recording_abs_time_ms":1}})")
                     .as_array();
  ASSERT_EQ(results.size(), 4U);
  const auto* forked = results[1].find("result");
  ASSERT_NE(forked, nullptr) << text(results[1]);
  EXPECT_EQ(forked->find("forkCommit")->as_string(), first);
  const std::filesystem::path worktree = forked->find("worktreePath")->as_string();
  std::ifstream in(worktree / "a.txt");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "first");
  EXPECT_EQ(results[2].find("error")->as_string(), "Invalid operation: " + std::string(projects::kNoCommitAtRecordingPoint));
  EXPECT_EQ(text(*results[3].find("error")), R"("Not found: Session nope not found")");
  EXPECT_EQ(quaverlin::testing::git_fsck_problems(source.bare), std::vector<std::string>{});
}

}  // namespace
}  // namespace quaverlin::project_commands
