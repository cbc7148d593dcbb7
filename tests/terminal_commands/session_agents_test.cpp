// The agents of a session, its own and its guests: each started in a
// sandboxed session runs confined and holds an MCP token of its own that
// speaks for the session, while the session's shells start as asked. And a
// session that ends takes its worktree out of Gemini CLI's trusted folders.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "db/projects.hpp"
#include "db/startup.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "mcp_auth/session_tokens.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/data_folders.hpp"
#include "sandbox/launch.hpp"
#include "session_registry/session_manager.hpp"
#include "settings/settings_state.hpp"
#include "support/feature_session.hpp"
#include "support/file_text.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/terminal_id.hpp"
#include "terminal_commands/agent_sandbox.hpp"
#include "terminal_commands/pty_commands.hpp"

namespace quaverlin::terminal_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSessionId = "5e55a9e7-0000-4000-8000-00000000a9e7";

// A session of a project, sandboxed as its creation chose, its worktree a
// real checkout.
class SessionAgents : public ::testing::Test {
 protected:
  SessionAgents() {
    quaverlin::testing::isolate_git_configuration();
    fs::create_directories(root / "user");
    env.set("HOME", (root / "user").string());
    env.set("QUAVERLIN_HOME", (root / "home").string());
    env.set("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
    env.set("GEMINI_CLI_TRUSTED_FOLDERS_PATH", (root / "gemini" / "trustedFolders.json").string());
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "CLAUDE_CONFIG_DIR", "CODEX_HOME", "GEMINI_CLI_HOME",
                             "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                             "QUAVERLIN_DATA_DIR"}) {
      env.set(name, std::nullopt);
    }
    runtime = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{2, 8, {}});
    state = std::make_unique<app::AppState>(*runtime);

    const fs::path bare = root / "repos" / "acme" / "app";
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
    session.record.sandboxed = true;
    worktree = fs::canonical(session.worktree);
    sessions = std::make_shared<session_registry::SessionManager>(root / "data", state->shared_db());
    sessions->put_session(session.record);
    state->publish_sessions(sessions);
    // The ends of terminals are seen as the application sees them.
    auto terminals = std::make_shared<terminal::PtyManager>();
    terminal::PtyManagerHooks hooks;
    hooks.terminal_ended = agent_terminal_ended;
    terminals->set_hooks(std::move(hooks));
    state->publish_terminals(terminals);
    register_pty_commands(table);
    std::ofstream(root / "data" / "visible") << "x\n";
  }
  ~SessionAgents() override { state->terminals()->shutdown_all(); }

  // Starts `terminal` with no sandbox asked for, as the front end starts
  // every terminal; its program writes what it sees to a file of the
  // worktree. Answers the variables it was started with.
  std::map<std::string, std::string> start(const std::string& terminal, const std::string& name,
                                           const std::optional<std::string>& agent_type = std::nullopt) {
    const fs::path out = worktree / ("seen-" + name);
    const std::string script = "{ env; test -e '" + (root / "data" / "visible").string() +
                               "' && echo DATA=visible; } > '" + out.string() + ".tmp'; mv '" + out.string() +
                               ".tmp' '" + out.string() + "'; exec sleep 600";
    const std::string payload = R"({"sessionId":)" + json::to_string(json::Value(terminal)) +
                                R"(,"command":"/bin/sh","args":["-c",)" + json::to_string(json::Value(script)) +
                                R"(],"cwd":)" + json::to_string(json::Value(worktree.string())) +
                                R"(,"cols":80,"rows":24)" +
                                (agent_type ? R"(,"agentType":)" + json::to_string(json::Value(*agent_type)) : "") + "}";
    const auto answer = table.invoke(*state, "pty_spawn", commands::InvokePayload(*json::parse(payload)));
    if (!answer || !answer->ok) {
      ADD_FAILURE() << terminal << ": " << (answer ? answer->json : "no pty_spawn row");
      return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(out)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << terminal << " never ran";
        return {};
      }
      std::this_thread::sleep_for(10ms);
    }
    std::map<std::string, std::string> seen;
    std::istringstream lines(quaverlin::testing::read_file(out));
    for (std::string line; std::getline(lines, line);) {
      if (const auto eq = line.find('='); eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return seen;
  }

  static std::optional<std::string> speaks_for(const std::map<std::string, std::string>& seen) {
    const auto token = seen.find(std::string(mcp_auth::kTokenEnvVar));
    if (token == seen.end()) return std::nullopt;
    const auto holder = mcp_auth::session_tokens().lookup(token->second);
    if (!holder || !holder->session_id) return std::nullopt;
    return *holder->session_id;
  }

  quaverlin::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // Set before the runtime starts its threads, put back after they end.
  quaverlin::testing::ScopedEnv env;
  std::unique_ptr<runtime::Runtime> runtime;
  std::unique_ptr<app::AppState> state;
  commands::CommandTable table;
  std::shared_ptr<session_registry::SessionManager> sessions;
  fs::path worktree;
};

TEST_F(SessionAgents, AGuestAgentOfASandboxedSessionIsConfinedAndHoldsATokenOfItsOwn) {
  if (!sandbox::current_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  const std::string guest = kSessionId + std::string("::guest:abc123");
  const auto own = start(kSessionId, "own");
  const auto guests = start(guest, "guest");
  const auto shell = start(kSessionId + std::string("::shell:1"), "shell");

  // Both agents: in the sandbox (the data folder hidden, the network only
  // through the proxy), each with a token naming its terminal, whose
  // session is this one.
  for (const auto& [seen, terminal] : {std::pair{&own, std::string(kSessionId)}, std::pair{&guests, guest}}) {
    SCOPED_TRACE(terminal);
    EXPECT_FALSE(seen->contains("DATA")) << "the agent sees the data folder: it runs unconfined";
    EXPECT_TRUE(seen->contains("HTTPS_PROXY")) << "the agent's network is not the proxy's";
    const auto holder = speaks_for(*seen);
    ASSERT_TRUE(holder) << "the agent holds no known MCP token";
    EXPECT_EQ(*holder, terminal);
    EXPECT_EQ(terminal::base_session_id(*holder), kSessionId);
  }
  // The guest's token is its own: the session's agent keeps the one it was given.
  EXPECT_NE(own.at(std::string(mcp_auth::kTokenEnvVar)), guests.at(std::string(mcp_auth::kTokenEnvVar)));
  EXPECT_EQ(speaks_for(own), kSessionId);

  // A shell is the user's: unconfined, and without a token.
  EXPECT_TRUE(shell.contains("DATA"));
  EXPECT_FALSE(shell.contains("HTTPS_PROXY"));
  EXPECT_FALSE(shell.contains(std::string(mcp_auth::kTokenEnvVar)));

  // The guest's token goes with its terminal.
  const std::string guest_token = guests.at(std::string(mcp_auth::kTokenEnvVar));
  end_session_terminals(*state, kSessionId);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (mcp_auth::session_tokens().lookup(guest_token) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(mcp_auth::session_tokens().lookup(guest_token)) << "the ended guest's token still works";
}

// A sandboxed guest agent's registration with the proxy and the copies of
// the user's Claude Code settings its start made end with its session, as
// the session's own agent's do.
TEST_F(SessionAgents, ASessionsEndUnregistersItsSandboxedGuestsAndRemovesTheirCopies) {
  if (!sandbox::current_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  std::ofstream(root / "user" / ".claude.json") << "{\"mine\": 1}\n";
  const std::string guest = kSessionId + std::string("::guest:c1a0de");
  (void)start(guest, "guest", "claude-code");
  const fs::path copies =
      sandbox::sandbox_data_path(root / "data", sandbox::SandboxDataKind::session_copies, {kSessionId, guest});
  ASSERT_TRUE(is_sandboxed_terminal(guest));
  ASSERT_TRUE(fs::is_regular_file(copies / ".claude.json"));

  end_session_terminals(*state, kSessionId);
  EXPECT_FALSE(is_sandboxed_terminal(guest)) << "the ended guest is still registered with the proxy";
  EXPECT_FALSE(fs::exists(copies)) << "the ended guest's copies of the user's settings stay";
}

// The session's worktree goes out of Gemini CLI's trusted folders when the
// session ends, whichever run entered it; what else the file holds stays.
TEST_F(SessionAgents, ASessionThatEndsTakesItsWorktreeOutOfGeminisTrustedFolders) {
  const fs::path file = root / "gemini" / "trustedFolders.json";
  fs::create_directories(file.parent_path());
  const std::string others = R"("/elsewhere": "TRUST_FOLDER", "/parent": "TRUST_PARENT")";
  std::ofstream(file) << "{" << json::to_string(json::Value(worktree.string())) << R"(: "TRUST_FOLDER", )" << others
                      << "}\n";
  end_session_terminals(*state, kSessionId);
  const std::string left = quaverlin::testing::read_file(file);
  EXPECT_EQ(left.find(worktree.string()), std::string::npos) << left;
  const auto parsed = json::parse(left);
  ASSERT_TRUE(parsed) << left;
  EXPECT_EQ(*parsed, *json::parse("{" + others + "}")) << left;
}

}  // namespace
}  // namespace quaverlin::terminal_commands
