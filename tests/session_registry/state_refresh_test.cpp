// The transactional state refresh and the behind-base probe against a real
// origin over HTTP: the base moving forward at origin is seen and announced.

#include <gtest/gtest.h>

#include "events/event_emitter.hpp"
#include "json/parse.hpp"
#include "session_fixture.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/state_refresh.hpp"
#include "substrate/base_tip.hpp"
#include "environment/repository.hpp"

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

// Three commits on the session's starting point, one on another.
std::vector<std::string> stack_commits(const std::filesystem::path& bare, const std::string& start) {
  std::string script;
  for (int i = 1; i <= 3; ++i) {
    const std::string body = "c" + std::to_string(i) + "\n";
    script += "commit refs/heads/stack\nmark :" + std::to_string(i) + "\ncommitter S <s@example.test> " +
              std::to_string(1700000000 + i) + " +0000\ndata " + std::to_string(body.size()) + "\n" + body +
              (i == 1 ? "from " + start : "from :" + std::to_string(i - 1)) + "\nM 100644 inline stack.txt\ndata " +
              std::to_string(body.size()) + "\n" + body + "\n";
  }
  run_git(bare, {"fast-import", "--quiet"}, script);
  std::vector<std::string> ids;
  for (const char* rev : {"stack~2", "stack~1", "stack"}) ids.push_back(trimmed(run_git(bare, {"rev-parse", rev})));
  run_git(bare, {"update-ref", "-d", "refs/heads/stack"});
  return ids;
}

// The local base and origin's copy disagree, and the hidden base reference a
// fetch wrote stands at origin's: the probe and the count take the tip the
// base update replays onto (base_tips), not the first reference that
// resolves.
TEST_F(StateRefresh, MeasuresTheBaseWhereTheBaseUpdateSeesIt) {
  auto app = std::make_shared<events::EventEmitter>();
  manager_->set_app_handle(app);
  CreateSubstrateSessionRequest request;
  request.record.session_id = "4e3d2c1b-0000-4000-8000-000000000001";
  request.record.agent_config_id = "cfg-claude";
  request.record.project_id = project_id_;
  request.record.project_name = "My App";
  request.record.branch_name = "feature/measure";
  request.record.base_branch = "main";
  request.bare = bare_;
  request.home = home_;
  auto created = create_substrate_backed_session(*manager_, request);
  ASSERT_TRUE(created) << created.error().display();
  const std::string start = trimmed(run_git(created->worktree, {"rev-parse", "HEAD"}));
  const auto c = stack_commits(bare_, start);

  struct Case {
    const char* base;
    std::string local, origin, expected;
    std::uint32_t behind;
  };
  const std::vector<Case> cases{
      {"origin-ahead", c[0], c[1], c[1], 2},
      {"unpushed", c[2], c[1], c[2], 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.base);
    run_git(bare_, {"update-ref", std::string("refs/heads/") + k.base, k.local});
    run_git(bare_, {"update-ref", std::string("refs/remotes/origin/") + k.base, k.origin});
    run_git(bare_, {"update-ref", std::string("refs/quaverlin/base/") + k.base, k.origin});
    {
      auto repo = environment::open_repository(bare_);
      ASSERT_TRUE(repo);
      auto tips = substrate::base_tips(repo->get(), k.base);
      ASSERT_TRUE(tips);
      ASSERT_EQ(environment::oid_hex(tips->current), k.expected) << "the base update's view";
    }
    auto record = created->record;
    record.base_branch = k.base;
    auto probed = probe_session_behind_base(*manager_, record);
    ASSERT_TRUE(probed && *probed);
    EXPECT_TRUE((*probed)->behind);
    EXPECT_EQ((*probed)->new_base_oid, k.expected);
    EXPECT_EQ(count_commits_behind_base(created->worktree, k.base), k.behind);
  }
}

// A session made while the local base holds commits not pushed yet starts
// from the tip the probe measures against: its first probe finds it on the
// base, though origin's copy and the hidden base reference lag behind.
TEST_F(StateRefresh, ASessionMadeOnUnpushedBaseCommitsIsNotBehindAtFirst) {
  const std::string origin_main = trimmed(run_git(bare_, {"rev-parse", "refs/remotes/origin/main"}));
  const auto c = stack_commits(bare_, origin_main);
  run_git(bare_, {"update-ref", "refs/heads/main", c[2]});
  run_git(bare_, {"update-ref", "refs/quaverlin/base/main", origin_main});
  CreateSubstrateSessionRequest request;
  request.record.session_id = "4e3d2c1b-0000-4000-8000-000000000002";
  request.record.agent_config_id = "cfg-claude";
  request.record.project_id = project_id_;
  request.record.project_name = "My App";
  request.record.branch_name = "feature/unpushed";
  request.record.base_branch = "main";
  request.bare = bare_;
  request.home = home_;
  auto created = create_substrate_backed_session(*manager_, request);
  ASSERT_TRUE(created) << created.error().display();

  auto db = manager_->database();
  ASSERT_TRUE(db);
  auto stored = db::fetch_session_transactional_state(*db->pool, created->record.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->upstream_base_tip_oid, c[2]);
  auto first = probe_session_behind_base(*manager_, created->record);
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE((*first)->behind) << (*first)->new_base_oid.value_or("");
}

}  // namespace
}  // namespace quaverlin::session_registry::testing
