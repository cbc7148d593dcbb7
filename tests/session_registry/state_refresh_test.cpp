// The transactional state refresh and the behind-base probe against a real
// origin over HTTP: the base moving forward at origin is seen and announced.

#include <gtest/gtest.h>

#include "events/event_emitter.hpp"
#include "json/parse.hpp"
#include "session_fixture.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/state_refresh.hpp"

namespace quaverlin::session_registry::testing {
namespace {

class StateRefresh : public SessionProject {};

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST_F(StateRefresh, SeesTheBaseMoveForwardAndCountsTheCommitsBehind) {
  auto app = std::make_shared<events::EventEmitter>();
  manager_->set_app_handle(app);
  CreateSubstrateSessionRequest request;
  request.record.session_id = "4e3d2c1b-0000-4000-8000-000000000000";
  request.record.agent_config_id = "cfg-claude";
  request.record.project_id = project_id_;
  request.record.project_name = "My App";
  request.record.branch_name = "feature/refresh";
  request.record.base_branch = "main";
  request.bare = bare_;
  request.home = home_;
  auto created = create_substrate_backed_session(*manager_, request);
  ASSERT_TRUE(created) << created.error().display();
  const std::string old_tip = trimmed(origin_tip("main"));

  auto first = probe_session_behind_base(*manager_, created->record);
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE((*first)->behind);

  // Origin's main moves on by two commits; the project fetches.
  auto other = RepoBuilder::clone(server_->url("project.git"), temp_ / "other");
  other.commit_file("a.txt", "a\n", "a");
  other.commit_file("b.txt", "b\n", "b");
  other.git({"push", "-q", "origin", "main"});
  run_git(bare_, {"fetch", "-q", "origin"});
  const std::string new_tip = trimmed(origin_tip("main"));
  ASSERT_NE(new_tip, old_tip);

  auto receiver = app->bus().subscribe();
  auto state = refresh_session_transactional_state(*manager_, created->record.id, home_);
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_EQ(state->upstream_base_tip_oid, old_tip);  // acknowledged only by a base update
  auto again = probe_session_behind_base(*manager_, created->record);
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE((*again)->behind);
  EXPECT_EQ((*again)->new_base_oid, new_tip);
  EXPECT_EQ(count_commits_behind_base(created->worktree, "main"), 2U);
}

}  // namespace
}  // namespace quaverlin::session_registry::testing
