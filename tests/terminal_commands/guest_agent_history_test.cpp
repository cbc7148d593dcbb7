// The history a session's worktree saves is its own agent's: that agent is
// started resumed in it, while a guest agent of the same kind starts in a
// conversation of its own (its earlier one when its CLI still keeps it, else
// a new one), never in a copy of the session agent's.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/claude_history.hpp"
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
#include "substrate/session_meta.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "support/feature_session.hpp"
#include "support/file_text.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal_commands/pty_commands.hpp"

namespace quaverlin::terminal_commands {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSessionId = "5e55a9e7-0000-4000-8000-00000000c0e5";
constexpr const char* kGuestCliId = "9d4c2b1a-0e3f-4a5b-8c6d-7e8f9a0b1c2d";

// A Claude Code session whose checkpoints saved its agent's conversation in
// the worktree, with a Claude Code guest agent; the CLI started is a stand-in
// that prints each of its arguments on a line and ends.
class GuestAgentHistory : public ::testing::Test {
 protected:
  GuestAgentHistory() {
    quaverlin::testing::isolate_git_configuration();
    env.set("HOME", (root / "user").string());
    env.set("QUAVERLIN_HOME", (root / "home").string());
    env.set("CLAUDE_CONFIG_DIR", (root / "claude").string());
    env.set("CODEX_HOME", (root / "codex").string());
    fs::create_directories(root / "user");
    runtime = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{2, 8, {}});
    state = std::make_unique<app::AppState>(*runtime);

    const fs::path bare = root / "repos" / "app";
    auto seed = quaverlin::testing::RepoBuilder::init(root / "seed");
    seed.commit_file("README.md", "hello\n", "initial");
    fs::create_directories(bare.parent_path());
    quaverlin::testing::run_git(root, {"clone", "--bare", "--", seed.path().string(), bare.string()});
    state->publish_data_dir(root / "data");
    state->publish_settings(settings::default_app_config());
    auto db = db::initialize_database(root / "data");
    if (!db) throw std::runtime_error(db.error().display());
    state->db().publish(*db);
    auto project = db::insert_project_row(*db, db::CreateProject{"app", bare.string()});
    if (!project) throw std::runtime_error(project.error().display());
    auto session = quaverlin::testing::add_feature_session(*db, bare, root / "home", kSessionId, project->id);
    own_cli_id = *db::agent_cli_session_uuid("claude-code", session.sid);
    session.record.agent_type = "claude-code";
    session.record.cli_session_id = own_cli_id;
    if (!db::execute_write(*db, "UPDATE sessions_v2 SET agent_type = ?, cli_session_id = ? WHERE id = ?",
                           {std::string("claude-code"), own_cli_id, std::string(kSessionId)}) ||
        !db::execute_write(*db,
                           "INSERT INTO guest_agents (id, parent_session_id, agent_config_id, agent_type, pty_key, "
                           "cli_session_id, created_at) VALUES ('g1', ?, 'agent', 'claude-code', ?, ?, 'now')",
                           {std::string(kSessionId), guest, std::string(kGuestCliId)})) {
      throw std::runtime_error("agent rows");
    }
    if (!substrate::update_session_meta_agent(bare, session.sid, "claude-code", own_cli_id)) {
      throw std::runtime_error("session metadata");
    }
    worktree = fs::canonical(session.worktree);
    // What the checkpoints saved of the session's agent so far.
    saved_log = R"({"sessionId":")" + own_cli_id + R"(","cwd":"/old","type":"user","message":{"content":"secret"}})" +
                "\n";
    if (!substrate::zorv::write_history_state(substrate::zorv::HistoryKind::agent, worktree, saved_log)) {
      throw std::runtime_error("agent history state");
    }
    auto sessions = std::make_shared<session_registry::SessionManager>(root / "data", state->shared_db());
    sessions->put_session(session.record);
    state->publish_sessions(sessions);

    stand_in = root / "bin" / "claude";
    fs::create_directories(stand_in.parent_path());
    std::ofstream(stand_in) << "#!/bin/sh\nfor a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n";
    fs::permissions(stand_in, fs::perms::owner_all);

    terminals = std::make_shared<terminal::PtyManager>();
    terminal::PtyManagerHooks hooks;
    hooks.terminal_ended = [this](const terminal::EndedTerminal& ended) {
      agent_terminal_ended(ended);
      std::lock_guard lock(ends_mutex);
      ends[std::string(ended.id)].set_value();
    };
    terminals->set_hooks(std::move(hooks));
    state->publish_terminals(terminals);
    register_pty_commands(table);
  }
  ~GuestAgentHistory() override { terminals->shutdown_all(); }

  std::future<void> end_of(const std::string& terminal) {
    std::lock_guard lock(ends_mutex);
    return ends[terminal].get_future();
  }

  // Starts `terminal` as the front end starts an agent (no arguments of its
  // own) and answers the arguments its CLI was given.
  std::vector<std::string> start(const std::string& terminal) {
    auto ended = end_of(terminal);
    const std::string folder = json::to_string(json::Value(worktree.string()));
    const std::string payload = R"({"sessionId":)" + json::to_string(json::Value(terminal)) + R"(,"command":)" +
                                json::to_string(json::Value(stand_in.string())) + R"(,"args":[],"cwd":)" + folder +
                                R"(,"cols":200,"rows":24,"agentType":"claude-code","worktreePath":)" + folder + "}";
    const auto answer = table.invoke(*state, "pty_spawn", commands::InvokePayload(*json::parse(payload)));
    if (!answer || !answer->ok) {
      ADD_FAILURE() << terminal << ": " << (answer ? answer->json : "no pty_spawn row");
      return {};
    }
    if (ended.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << terminal << " never ended";
      return {};
    }
    std::vector<std::string> args;
    for (auto line : quaverlin::testing::lines_of(terminals->get_live_scrollback(terminal))) {
      if (line.ends_with('\r')) line.pop_back();
      if (line.starts_with("arg=")) args.push_back(line.substr(4));
    }
    return args;
  }

  fs::path log_of(const std::string& cli_id) const {
    auto path = agents::claude_code_log_path(worktree.string(), cli_id);
    if (!path) throw std::runtime_error("no Claude Code folder");
    return *path;
  }

  static bool names_conversation(const std::vector<std::string>& args, const std::string& flag,
                                 const std::string& id) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == flag && args[i + 1] == id) return true;
    }
    return false;
  }

  quaverlin::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // Set before the runtime starts its threads, put back after they end.
  quaverlin::testing::ScopedEnv env;
  std::unique_ptr<runtime::Runtime> runtime;
  std::unique_ptr<app::AppState> state;
  std::shared_ptr<terminal::PtyManager> terminals;
  commands::CommandTable table;
  std::mutex ends_mutex;
  std::map<std::string, std::promise<void>> ends;
  const std::string guest = kSessionId + std::string("::guest:1");
  std::string own_cli_id;
  std::string saved_log;
  fs::path worktree;
  fs::path stand_in;
};

TEST_F(GuestAgentHistory, OnlyTheSessionsOwnAgentIsResumedInTheSavedConversation) {
  struct Case {
    std::string terminal;
    std::string cli_id;
    std::string flag;          // how its CLI is told of its conversation
    bool holds_saved_history;  // its conversation holds the saved lines
  };
  const std::vector<Case> cases = {
      {guest, kGuestCliId, "--session-id", false},
      {kSessionId, own_cli_id, "--resume", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.terminal);
    const auto args = start(c.terminal);
    EXPECT_TRUE(names_conversation(args, c.flag, c.cli_id)) << ::testing::PrintToString(args);
    const auto log = log_of(c.cli_id);
    EXPECT_EQ(fs::exists(log), c.holds_saved_history);
    if (fs::exists(log)) {
      EXPECT_NE(quaverlin::testing::read_file(log).find("secret"), std::string::npos) << "not the saved lines";
    }
  }
}

// The guest's own earlier conversation, which its CLI keeps, is the one it
// is resumed in, as it was left.
TEST_F(GuestAgentHistory, AGuestIsResumedInItsOwnEarlierConversation) {
  const auto log = log_of(kGuestCliId);
  fs::create_directories(log.parent_path());
  const std::string own_lines =
      R"({"sessionId":")" + std::string(kGuestCliId) + R"(","cwd":)" +
      json::to_string(json::Value(worktree.string())) + R"(,"type":"user","message":{"content":"guest work"}})" + "\n";
  std::ofstream(log, std::ios::binary) << own_lines;
  const auto args = start(guest);
  EXPECT_TRUE(names_conversation(args, "--resume", kGuestCliId)) << ::testing::PrintToString(args);
  EXPECT_EQ(quaverlin::testing::read_file(log), own_lines);
}

}  // namespace
}  // namespace quaverlin::terminal_commands
