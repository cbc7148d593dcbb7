#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

#include "db/sessions.hpp"
#include "session_fixture.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_manager.hpp"
#include "session_registry/session_visibility.hpp"

namespace quaverlin::session_registry::testing {
namespace {

SessionRecord record(std::string id, std::string created_at) {
  SessionRecord r;
  r.id = std::move(id);
  r.agent_config_id = "cfg";
  r.agent_type = "codex";
  r.project_id = "p";
  r.created_at = std::move(created_at);
  return r;
}

TEST(SessionRegistry, ListsCopiesOldestFirst) {
  SessionManager manager("/nowhere", nullptr);
  manager.put_session(record("c", "2026-01-02T00:00:00+00:00"));
  manager.put_session(record("a", "2026-01-01T00:00:00.5+00:00"));
  manager.put_session(record("b", "2026-01-01T00:00:00+00:00"));
  manager.put_session(record("d", "2026-01-01T00:00:00+00:00"));
  auto list = manager.list_session_states();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].created_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(list[1].created_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(list[2].id, "a");
  EXPECT_EQ(list[3].id, "c");
  auto other = record("e", "2025-01-01T00:00:00+00:00");
  other.project_id = "q";
  manager.put_session(other);
  EXPECT_EQ(manager.list_session_states().front().id, "e");
  auto of_p = manager.list_project_session_states("p");
  ASSERT_EQ(of_p.size(), 4u);
  EXPECT_EQ(of_p.back().id, "c");
  EXPECT_EQ(manager.list_project_session_states("q").size(), 1u);
  EXPECT_TRUE(manager.list_project_session_states("none").empty());
  // A reader's copy does not change when the registry does.
  auto copy = manager.get_session_state("c");
  ASSERT_TRUE(manager.update_session("c", [](SessionRecord& r) {
    r.title = "changed";
    r.id = "other";
  }));
  EXPECT_EQ(copy->title, std::nullopt);
  EXPECT_EQ(manager.get_session_state("c")->title, "changed");
  EXPECT_FALSE(manager.get_session_state("other"));
  EXPECT_FALSE(manager.update_session("missing", [](SessionRecord&) {}));
  EXPECT_FALSE(manager.get_session_snapshot());
  auto db = manager.database();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "Database not initialized");
}

// The ordered walk a page of the list takes follows every change made after
// it was first walked: new sessions, older ones, moved, renamed, removed.
TEST(SessionRegistry, TheOrderedWalkFollowsEveryChange) {
  SessionManager manager("/nowhere", nullptr);
  auto walked = [&] {
    std::vector<std::string> ids;
    manager.visit_session_states([&](const SessionRecord& r, std::string_view short_id) {
      EXPECT_EQ(short_id, session_short_id(r.id));
      ids.push_back(r.id + (r.title ? ":" + *r.title : ""));
      return true;
    });
    return ids;
  };
  auto in_q = [](SessionRecord r) {
    r.project_id = "q";
    return r;
  };
  manager.put_session(record("b", "2026-01-02T00:00:00+00:00"));
  manager.put_session(record("a", "2026-01-01T00:00:00+00:00"));
  using Ids = std::vector<std::string>;
  ASSERT_EQ(walked(), (Ids{"a", "b"}));
  const struct {
    const char* change;
    std::function<void()> apply;
    Ids expected;
  } steps[] = {
      {"a newest session", [&] { manager.put_session(record("c", "2026-01-03T00:00:00+00:00")); }, {"a", "b", "c"}},
      {"an older session", [&] { manager.put_session(record("0", "2025-01-01T00:00:00+00:00")); }, {"0", "a", "b", "c"}},
      {"a newest session of a new project",
       [&] { manager.put_session(in_q(record("d", "2026-01-04T00:00:00+00:00"))); },
       {"0", "a", "b", "c", "d"}},
      {"a rename", [&] { manager.update_session("b", [](SessionRecord& r) { r.title = "t"; }); },
       {"0", "a", "b:t", "c", "d"}},
      {"a move in the order",
       [&] { manager.update_session("0", [](SessionRecord& r) { r.created_at = "2026-01-05T00:00:00+00:00"; }); },
       {"a", "b:t", "c", "d", "0"}},
      {"a record put again in place", [&] { manager.put_session(record("c", "2026-01-03T00:00:00+00:00")); },
       {"a", "b:t", "c", "d", "0"}},
      {"a record put again elsewhere", [&] { manager.put_session(record("a", "2026-01-06T00:00:00+00:00")); },
       {"b:t", "c", "d", "0", "a"}},
      {"a removal", [&] { manager.remove_session("c"); }, {"b:t", "d", "0", "a"}},
  };
  for (const auto& step : steps) {
    step.apply();
    EXPECT_EQ(walked(), step.expected) << step.change;
  }
  EXPECT_EQ(manager.session_project_ids().size(), 2u);
}

TEST(SessionRegistry, CreationLocksSerialiseOneKeyOnly) {
  SessionManager manager("/nowhere", nullptr);
  auto first = manager.get_keyed_creation_lock("project-1");
  EXPECT_EQ(first, manager.get_keyed_creation_lock("project-1"));
  EXPECT_NE(first, manager.get_keyed_creation_lock("project-2"));
  std::unique_lock held(*first);
  std::atomic<bool> other_key_done = false;
  std::atomic<bool> same_key_done = false;
  std::thread other([&] {
    std::lock_guard lock(*manager.get_keyed_creation_lock("project-2"));
    other_key_done = true;
  });
  std::thread same([&] {
    std::lock_guard lock(*manager.get_keyed_creation_lock("project-1"));
    same_key_done = true;
  });
  other.join();
  EXPECT_TRUE(other_key_done);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(same_key_done);
  held.unlock();
  same.join();
  EXPECT_TRUE(same_key_done);
}

TEST(SessionRegistry, AgentAvailability) {
  SessionManager manager("/nowhere", nullptr);
  EXPECT_FALSE(manager.agent_connection_available("cfg", "codex"));
  manager.register_agent_connection("cfg", "codex");
  EXPECT_TRUE(manager.agent_connection_available("cfg", "anything"));
  EXPECT_TRUE(manager.agent_connection_available("unknown", "codex"));
  EXPECT_FALSE(manager.agent_connection_available("unknown", "claude-code"));
}

TEST(SessionRegistry, CliSessionIdsAndSubdomains) {
  const std::string id = "3f2a9c1e-1111-4000-8000-000000000001";
  EXPECT_EQ(new_cli_session_id("codex", id), new_cli_session_id("codex", id));
  EXPECT_NE(new_cli_session_id("codex", id), new_cli_session_id("claude-code", id));
  EXPECT_EQ(new_cli_session_id("gemini", id), id);
  EXPECT_NE(new_cli_session_id("opencode", id), new_cli_session_id("opencode", id));
  EXPECT_EQ(session_subdomain(std::string("feature/Login"), id, "My App"), "login.my-app");
  EXPECT_EQ(session_subdomain(std::nullopt, id, "My App"), "3f2a9c1e.my-app");
  // Every part is a DNS label: no empty label, no dot or underscore inside one.
  EXPECT_EQ(session_subdomain(std::string("feature/"), id, "My App"), "3f2a9c1e.my-app");
  EXPECT_EQ(session_subdomain(std::string("release/v1.2"), id, "My App"), "v1-2.my-app");
  EXPECT_EQ(session_subdomain(std::string("fix/snake_case"), id, "My App"), "snake-case.my-app");
  EXPECT_EQ(session_title_from_branch("a/b/c"), "c");
  EXPECT_EQ(session_title_from_branch("plain"), "plain");
}

class PersistedSessions : public SessionProject {};

TEST_F(PersistedSessions, StartUpLoadsOpenSessionsOnly) {
  for (const char* id : {"e0000000-0000-4000-8000-000000000001", "e0000000-0000-4000-8000-000000000002",
                         "e0000000-0000-4000-8000-000000000003"}) {
    CreateSessionRecordRequest r;
    r.session_id = id;
    r.agent_config_id = "cfg-claude";
    r.project_id = project_id_;
    r.project_name = "My App";
    ASSERT_TRUE(create_session_record(*manager_, r));
  }
  ASSERT_TRUE(db::execute_write(
      db_, "UPDATE sessions_v2 SET status = 'closed' WHERE id = 'e0000000-0000-4000-8000-000000000002'", {}));
  ASSERT_TRUE(db::execute_write(
      db_, "UPDATE sessions_v2 SET deleted_at = 'x' WHERE id = 'e0000000-0000-4000-8000-000000000003'", {}));
  auto slot = std::make_shared<db::DbSlot>();
  slot->publish(db_);
  SessionManager restarted(temp_ / "data", slot);
  auto loaded = load_persisted_sessions(restarted);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, 1u);
  auto open = restarted.get_session_state("e0000000-0000-4000-8000-000000000001");
  ASSERT_TRUE(open);
  const auto created = *manager_->get_session_state("e0000000-0000-4000-8000-000000000001");
  EXPECT_EQ(open->cli_session_id, created.cli_session_id);
  EXPECT_EQ(open->agent_type, "claude-code");
  EXPECT_EQ(open->project_id, project_id_);
  EXPECT_EQ(open->status, SessionStatus::ready);
  EXPECT_FALSE(restarted.get_session_state("e0000000-0000-4000-8000-000000000002"));
  EXPECT_FALSE(restarted.get_session_state("e0000000-0000-4000-8000-000000000003"));
}

}  // namespace
}  // namespace quaverlin::session_registry::testing
