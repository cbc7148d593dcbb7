/*
 * Runs session creation against the fixture's bare repository, its origin and a database, then
 * checks what it leaves behind in git refs, the worktree folder, the sessions_v2 table, the
 * manager's records and the event bus. The tests start from the fixture's request() and change
 * only the fields their case depends on. Success is checked in those places one after another; the
 * failure tests look at the same places and expect nothing left. One test calls
 * create_session_record alone, to check ports without making refs or worktrees.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/sessions.hpp"
#include "events/event_emitter.hpp"
#include "db/cli_session_ids.hpp"
#include "records/record.hpp"
#include "session_fixture.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_visibility.hpp"
#include "session_registry/transactional_state.hpp"

namespace quaverlin::session_registry::testing {
namespace {

namespace fs = std::filesystem;

// Git ends its output with a newline, which must go before an id can equal a stored one. An empty
// listing stays "", so it can be compared too.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class SubstrateSessionCreation : public SessionProject {
 protected:
  // Branch and base are both "main", so a session made with the defaults stands on origin's main;
  // web_app is left for the tests that check ports to set.
  CreateSubstrateSessionRequest request(std::string session_id, std::string agent_config_id = "cfg-codex") {
    CreateSubstrateSessionRequest r;
    r.record.session_id = std::move(session_id);
    r.record.agent_config_id = std::move(agent_config_id);
    r.record.project_id = project_id_;
    r.record.project_name = "My App";
    r.record.branch_name = "main";
    r.record.base_branch = "main";
    r.bare = bare_;
    r.home = home_;
    return r;
  }
  std::int64_t count_rows(const std::string& id) {
    auto rows = db_.pool->fetch_all("SELECT id FROM sessions_v2 WHERE id = ?", {id}, [](db::Row& r) {
      return r.text("id");
    });
    // EXPECT, since ASSERT cannot be used in a function that returns a value. The -1 below keeps a
    // failed query from passing for "no rows" where a test expects 0.
    EXPECT_TRUE(rows);
    return rows ? static_cast<std::int64_t>(rows->size()) : -1;
  }
};

TEST_F(SubstrateSessionCreation, WritesRefsWorktreeRecordRowStateAndOneEvent) {
  auto app = std::make_shared<events::EventEmitter>();
  // The subscription and the app handle both come before the creation, so the event it sends is
  // already waiting when try_recv looks for it.
  auto receiver = app->bus().subscribe();
  manager_->set_app_handle(app);
  auto req = request("3f2a9c1e-0000-4000-8000-000000000001");
  req.record.web_app = true;
  auto created = create_substrate_backed_session(*manager_, req);
  ASSERT_TRUE(created) << created.error().display();

  // The worktree stands on the session's line in <home>/w/<short id>.
  EXPECT_EQ(created->worktree, home_ / "w" / created->short_sid);
  EXPECT_TRUE(fs::is_regular_file(created->worktree / "README.md"));
  const std::string line_ref = "refs/quaverlin/sessions/" + created->short_sid + "/lines/" + created->line_id;
  // --verify makes git fail unless the name resolves to a single object, and --end-of-options
  // keeps the ref from being read as an option.
  EXPECT_EQ(trimmed(run_git(bare_, {"rev-parse", "--verify", "--end-of-options", line_ref})),
            trimmed(origin_tip("main")));
  EXPECT_EQ(trimmed(run_git(created->worktree, {"rev-parse", "HEAD"})), trimmed(origin_tip("main")));

  // The record is registered, stored, and carries its derived fields.
  auto record = manager_->get_session_state(req.record.session_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->agent_type, "codex");
  EXPECT_EQ(record->title, "main");
  // The table holds no other session yet, so this is the lowest port; the next session would get
  // 20001.
  EXPECT_EQ(record->assigned_port, 20000);
  // The branch name, then the project name made fit for a host name: "My App" becomes "my-app".
  EXPECT_EQ(record->subdomain, "main.my-app");
  // Computed again from the agent type and the short id, so the stored id must be the one derived
  // from these two.
  EXPECT_EQ(record->cli_session_id, *db::agent_cli_session_uuid("codex", created->short_sid));
  EXPECT_EQ(count_rows(req.record.session_id), 1);

  // Origin's main is the worktree's HEAD: it is both the anchor and the
  // last seen remote tip, and the upstream base tip.
  auto state = read_session_transactional_state(*manager_, req.record.session_id);
  ASSERT_TRUE(state && *state);
  const std::string tip = trimmed(origin_tip("main"));
  EXPECT_EQ((*state)->publish_anchor_oid, tip);
  EXPECT_EQ((*state)->last_seen_remote_oid, tip);
  EXPECT_EQ((*state)->upstream_base_tip_oid, tip);
  EXPECT_EQ((*state)->rewrite_state, "clean");
  EXPECT_EQ((*state)->current_checkpoint_id, std::nullopt);

  // Exactly one "sessions:created", carrying the response.
  auto first = receiver.try_recv();
  ASSERT_TRUE(first.is_event());
  EXPECT_EQ(first.event().event, "sessions:created");
  EXPECT_EQ(first.event().payload, records::to_json(created->response));
  // A second receive finds nothing, so an extra event of whatever name would fail the test.
  EXPECT_FALSE(receiver.try_recv().is_event());
  EXPECT_EQ(created->response.worktree_path, created->worktree.string());
  EXPECT_EQ(created->response.worktree_status, "isolated");
  EXPECT_EQ(created->response.domain_url, "https://main.my-app.zorv");
  EXPECT_TRUE(created->response.agent_available);
}

// The first three sessions take 20000, 20001 and 20002. Once 20001 is freed, the fourth must get
// 20001, not 20003.
TEST_F(SubstrateSessionCreation, PortsAreNeverSharedAndFillTheLowestGap) {
  for (const char* id : {"a0000000-0000-4000-8000-000000000001", "a0000000-0000-4000-8000-000000000002",
                         "a0000000-0000-4000-8000-000000000003"}) {
    CreateSessionRecordRequest r = request(id).record;
    r.web_app = true;
    ASSERT_TRUE(create_session_record(*manager_, r));
  }
  // Only the port is cleared and the row stays, so the gap lies between two ports still in use.
  ASSERT_TRUE(db::execute_write(db_, "UPDATE sessions_v2 SET assigned_port = NULL WHERE assigned_port = 20001", {}));
  CreateSessionRecordRequest r = request("a0000000-0000-4000-8000-000000000004").record;
  r.web_app = true;
  // Without a branch the subdomain falls back to the first eight characters of the session id, and
  // the title stays unset.
  r.branch_name = std::nullopt;
  auto next = create_session_record(*manager_, r);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->assigned_port, 20001);
  EXPECT_EQ(next->subdomain, "a0000000.my-app");
  EXPECT_EQ(next->title, std::nullopt);
}

TEST_F(SubstrateSessionCreation, AnUnknownAgentConfigurationWritesNothing) {
  auto created = create_substrate_backed_session(*manager_, request("b0000000-0000-4000-8000-000000000001", "nope"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(created.error().text(), "Agent config 'nope' is not available. Reload the agent and try again.");
  // Not even the parent folder of the worktrees is there, so the refusal comes before work on disk
  // begins.
  EXPECT_FALSE(fs::exists(home_ / "w"));
  // for-each-ref prints a line for each ref it finds, so empty output means that no session ref
  // exists.
  EXPECT_EQ(trimmed(run_git(bare_, {"for-each-ref", "refs/quaverlin/sessions/"})), "");
  EXPECT_EQ(count_rows("b0000000-0000-4000-8000-000000000001"), 0);
  EXPECT_FALSE(manager_->get_session_state("b0000000-0000-4000-8000-000000000001"));
}

TEST_F(SubstrateSessionCreation, AStoreFailureTakesTheWorktreeAndRecordBack) {
  // A project id without a row breaks the row's foreign key.
  auto req = request("c0000000-0000-4000-8000-000000000001");
  req.record.project_id = "no-such-project";
  auto created = create_substrate_backed_session(*manager_, req);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code(), error::ErrorCode::database);
  EXPECT_FALSE(manager_->get_session_state(req.record.session_id));
  // The parent folder may stay after the failure; only the session's own worktree in it has to be
  // gone.
  if (fs::exists(home_ / "w")) {
    EXPECT_TRUE(fs::is_empty(home_ / "w"));
  }
  // Nor do its refs stay, to be offered as another device's session.
  EXPECT_EQ(trimmed(run_git(bare_, {"for-each-ref", "refs/quaverlin/sessions/"})), "");

  // A worktree that cannot be made (something stands at its place) takes
  // the refs back too.
  auto blocked = request("d0000000-0000-4000-8000-000000000001");
  fs::create_directories(home_ / "w");
  // A plain file under the session's short id takes the very path the worktree needs,
  // <home>/w/<short id>.
  std::ofstream(home_ / "w" / session_short_id(blocked.record.session_id)) << "in the way";
  ASSERT_FALSE(create_substrate_backed_session(*manager_, blocked));
  EXPECT_EQ(trimmed(run_git(bare_, {"for-each-ref", "refs/quaverlin/sessions/"})), "");
  EXPECT_EQ(count_rows(blocked.record.session_id), 0);

  // The same id can be created once the project exists.
  req.record.project_id = project_id_;
  // Reuses the id of the first failed request, so a leftover ref, folder or record of that attempt
  // would show here.
  EXPECT_TRUE(create_substrate_backed_session(*manager_, req));
}

TEST_F(SubstrateSessionCreation, ABranchAheadOfOriginGetsNoAnchorAndBaseMovesAreSeen) {
  // Origin's main moves after the clone: the session branch on origin is
  // the new tip, which the worktree's HEAD does not stand on.
  auto other = RepoBuilder::clone(server_->url("project.git"), temp_ / "other");
  other.commit_file("b.txt", "b\n", "moved");
  other.git({"push", "-q", "origin", "main"});
  // Brings origin's new commit into the bare repository; without it the base tip recorded below
  // could not be new_tip.
  run_git(bare_, {"fetch", "-q", "origin"});
  const std::string new_tip = trimmed(origin_tip("main"));
  auto req = request("d0000000-0000-4000-8000-000000000001");
  // The test pushes only main to origin, never "topic", so the state has no anchor and no last
  // seen tip for the branch, while the base tip still follows main.
  req.record.branch_name = "topic";
  auto created = create_substrate_backed_session(*manager_, req);
  ASSERT_TRUE(created) << created.error().display();
  auto state = read_session_transactional_state(*manager_, req.record.session_id);
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->publish_anchor_oid, std::nullopt);
  EXPECT_EQ((*state)->last_seen_remote_oid, std::nullopt);
  EXPECT_EQ((*state)->upstream_base_tip_oid, new_tip);
}

}  // namespace
}  // namespace quaverlin::session_registry::testing
