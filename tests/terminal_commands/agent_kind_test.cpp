// A session's own agent started as another kind than the session's (the user
// picked another agent when theirs would not start) becomes the session's
// agent: the session's row and its substrate metadata say so, and the new
// agent is not handed the history the other kind left, neither then nor when
// a restore or a fork brings it back later.

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "agents/codex_session.hpp"
#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "db/cli_session_ids.hpp"
#include "db/projects.hpp"
#include "db/startup.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "runtime/runtime.hpp"
#include "session_registry/session_manager.hpp"
#include "settings/settings_state.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "substrate/session_meta.hpp"
#include "support/feature_session.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal_commands/pty_commands.hpp"

namespace quaverlin::terminal_commands {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSessionId = "5e55a9e7-0000-4000-8000-00000000b1c3";

TEST(AgentKind, AnotherKindStartedInASessionBecomesItsAgentWithoutTheOtherKindsHistory) {
  quaverlin::testing::isolate_git_configuration();
  quaverlin::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  quaverlin::testing::ScopedEnv env;
  env.set("QUAVERLIN_HOME", (root / "home").string());
  env.set("CODEX_HOME", (root / "codex").string());
  env.set("CLAUDE_CONFIG_DIR", (root / "claude").string());
  runtime::Runtime runtime(runtime::RuntimeOptions{2, 8, {}});
  app::AppState state(runtime);

  const fs::path bare = root / "repos" / "app";
  auto seed = quaverlin::testing::RepoBuilder::init(root / "seed");
  seed.commit_file("README.md", "hello\n", "initial");
  fs::create_directories(bare.parent_path());
  quaverlin::testing::run_git(root, {"clone", "--bare", "--", seed.path().string(), bare.string()});
  state.publish_data_dir(root / "data");
  state.publish_settings(settings::default_app_config());
  auto db = db::initialize_database(root / "data");
  ASSERT_TRUE(db) << db.error().display();
  state.db().publish(*db);
  auto project = db::insert_project_row(*db, db::CreateProject{"app", bare.string()});
  ASSERT_TRUE(project) << project.error().display();
  auto session = quaverlin::testing::add_feature_session(*db, bare, root / "home", kSessionId, project->id);
  // A Claude Code session, and the Codex configuration the user picked instead.
  const std::string claude_id = *db::agent_cli_session_uuid("claude-code", session.sid);
  session.record.agent_type = "claude-code";
  session.record.cli_session_id = claude_id;
  ASSERT_TRUE(db::execute_write(*db, "UPDATE sessions_v2 SET agent_type = ?, cli_session_id = ? WHERE id = ?",
                                {std::string("claude-code"), claude_id, std::string(kSessionId)}));
  ASSERT_TRUE(db::execute_write(*db,
                                "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                "updated_at) VALUES ('codex-agent', 'Codex', 'codex', 'codex', 'now', 'now')",
                                {}));
  ASSERT_TRUE(substrate::update_session_meta_agent(bare, session.sid, "claude-code", claude_id));
  const fs::path worktree = fs::canonical(session.worktree);
  // What the checkpoints saved of the session so far: Claude Code's log.
  const std::string claude_log =
      R"({"sessionId":")" + claude_id + R"(","cwd":"/old","type":"user","message":{"content":"hi"}})" "\n" +
      R"({"sessionId":")" + claude_id + R"(","cwd":"/old","type":"assistant","message":{"content":"yes"}})" "\n";
  ASSERT_TRUE(substrate::zorv::write_history_state(substrate::zorv::HistoryKind::agent, worktree, claude_log));
  auto sessions = std::make_shared<session_registry::SessionManager>(root / "data", state.shared_db());
  sessions->put_session(session.record);
  state.publish_sessions(sessions);
  auto terminals = std::make_shared<terminal::PtyManager>();
  state.publish_terminals(terminals);
  commands::CommandTable table;
  register_pty_commands(table);

  const std::string payload = R"({"sessionId":")" + std::string(kSessionId) +
                              R"(","command":"/bin/true","args":[],"cwd":)" +
                              json::to_string(json::Value(worktree.string())) +
                              R"(,"cols":80,"rows":24,"agentType":"codex","worktreePath":)" +
                              json::to_string(json::Value(worktree.string())) + "}";
  const auto spawn = [&] {
    const auto answer = table.invoke(state, "pty_spawn", commands::InvokePayload(*json::parse(payload)));
    ASSERT_TRUE(answer && answer->ok) << (answer ? answer->json : "no pty_spawn row");
    ASSERT_TRUE(terminals->kill(kSessionId));
  };
  // Codex resumes a conversation of its own records only.
  const auto expect_codex_records_only = [&](const std::string& codex_id) {
    const auto rollout = agents::find_session_log_file(root / "codex" / "sessions", codex_id).found;
    ASSERT_TRUE(rollout);
    std::ifstream lines(*rollout);
    const std::set<std::string> codex_records{"session_meta", "turn_context", "response_item", "event_msg",
                                              "compacted"};
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      ++count;
      const auto value = json::parse(line);
      ASSERT_TRUE(value) << line;
      const json::Value* type = value->find("type");
      EXPECT_TRUE(type != nullptr && type->is_string() && codex_records.contains(type->as_string())) << line;
    }
    EXPECT_GT(count, 0);
  };
  spawn();
  if (HasFatalFailure()) return;

  const std::string codex_id = *db::agent_cli_session_uuid("codex", session.sid);
  const auto record = sessions->get_session_state(kSessionId);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->agent_type, "codex");
  EXPECT_EQ(record->agent_config_id, "codex-agent");
  EXPECT_EQ(record->cli_session_id, codex_id);
  auto row = db->pool->fetch_optional(
      "SELECT agent_type || ' ' || agent_config_id || ' ' || cli_session_id AS seen FROM sessions_v2 WHERE id = ?",
      {std::string(kSessionId)}, [](db::Row& r) { return r.text("seen"); });
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, "codex codex-agent " + codex_id);

  // Every record of the session's agent names the new kind: what a fork,
  // another device and the session list read back.
  auto meta = substrate::read_session_meta(bare, session.sid);
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(meta->agent_type, "codex");
  EXPECT_EQ(meta->cli_session_id, codex_id);
  expect_codex_records_only(codex_id);

  // A fork or a restore brings the Claude Code log back (Codex's own
  // conversation gone with the restore): the next start does not hand it on.
  fs::remove_all(root / "codex");
  ASSERT_TRUE(substrate::zorv::write_history_state(substrate::zorv::HistoryKind::agent, worktree, claude_log));
  spawn();
  if (HasFatalFailure()) return;
  expect_codex_records_only(codex_id);
  terminals->shutdown_all();
}

}  // namespace
}  // namespace quaverlin::terminal_commands
