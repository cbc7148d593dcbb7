// Reading a session's transactional state brings it up to date first: the
// current checkpoint from the worktree, and the behind-base probe with its
// "session:behind_base_status" announcement.

#include <gtest/gtest.h>

#include "checkpoint_commands/checkpoint_fixture.hpp"
#include "db/projects.hpp"
#include "db/session_state.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

using project_commands::text;
using web_remote::json_string;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}


TEST(TransactionalState, ReadingRefreshesTheRowAndAnnouncesWhetherTheBaseMovedOn) {
  CheckpointRemote fx;
  auto sessions = fx.state().sessions();
  sessions->set_app_handle(fx.state().shared_events());
  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  auto project = db::fetch_project(*db->pool, fx.project_id);
  ASSERT_TRUE(project);
  const std::filesystem::path clone = project->path;
  const std::string base_tip = trimmed(testing::run_git(clone, {"rev-parse", "refs/remotes/origin/main"}));

  const std::string read = CheckpointRemote::request("get_session_transactional_state");
  const std::string status = CheckpointRemote::await_event("session:behind_base_status");
  auto first = fx.steps({read, status});
  const auto& row = result_of(first[0]);
  EXPECT_EQ(row.find("session_id")->as_string(), kSessionId);
  EXPECT_EQ(row.find("rewrite_state")->as_string(), "clean");
  EXPECT_EQ(row.find("upstream_base_tip_oid")->as_string(), base_tip) << "the first probe stores the base tip";
  EXPECT_EQ(text(*first[1].find("payload")), R"({"sessionId":)" + json_string(kSessionId) + R"(,"behind":false})");

  // The current checkpoint comes from the worktree, whatever the row held.
  fx.write("a.txt", "one\n");
  const std::string checkpoint = save_checkpoint(fx, "one");
  ASSERT_TRUE(db::write_session_current_checkpoint(*db, kSessionId, std::nullopt));
  auto second = fx.steps({read});
  EXPECT_EQ(result_of(second[0]).find("current_checkpoint_id")->as_string(), checkpoint);

  // The base moves forward: every read reports the session behind, and the
  // stored tip stays until a base update takes the new one.
  const std::string advanced = trimmed(testing::run_git(
      clone, {"commit-tree", base_tip + "^{tree}", "-p", base_tip, "-m", "base moved on"}));
  for (const char* ref : {"refs/quaverlin/base/main", "refs/remotes/origin/main", "refs/heads/main"}) {
    testing::run_git(clone, {"update-ref", ref, advanced});
  }
  for (int round = 0; round < 2; ++round) {
    auto behind = fx.steps({read, status});
    EXPECT_EQ(result_of(behind[0]).find("upstream_base_tip_oid")->as_string(), base_tip);
    EXPECT_EQ(text(*behind[1].find("payload")), R"({"sessionId":)" + json_string(kSessionId) +
                                                     R"(,"behind":true,"newBaseOid":)" + json_string(advanced) + "}");
  }

  auto unknown = fx.steps({R"({"op":"request","conn":"a","command":"get_session_transactional_state",)"
                           R"("params":{"session_id":"nope"}})"});
  ASSERT_NE(unknown[0].find("error"), nullptr) << text(unknown[0]);
  EXPECT_EQ(unknown[0].find("error")->as_string(), "Not found: Session not found: nope");
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands
