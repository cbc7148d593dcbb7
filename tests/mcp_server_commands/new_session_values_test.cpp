/*
 * Runs one case from project to session: a web application's project gets an MCP server, and the
 * env that Claude Code's user file holds for each folder is compared with the port and address of
 * the session it belongs to. The session manager is published to the state before the hook for new
 * sessions is put in place, and both come before the first session. Session a exists when the
 * server is added and session b comes after it, so b's values can only come from its own creation
 * and setup.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_config_commands/agent_config_commands.hpp"
#include "agent_config_commands/agent_fixture.hpp"
#include "agent_configs/agent_paths.hpp"
#include "db/projects.hpp"
#include "domains/domain_system.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "mcp_server_commands/mcp_server_commands.hpp"
#include "paths/paths.hpp"
#include "session_registry/post_create.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_manager.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::mcp_server_commands {
namespace {

using testing::AgentFixture;
using testing::read_text;

// The server's env in the folder's entry of Claude Code's user file, as
// JSON text; "null" when there is none.
std::string browser_env(const std::filesystem::path& folder) {
  const auto document = json::parse(read_text(agent_configs::claude_user_config_path().value()));
  if (!document) return "null";
  const auto* value = document->find("projects");
  // Each step passes a nullptr on, so a key missing at any depth ends as "null" instead of a null
  // dereference. The folder is looked up by its canonical path, with symlinks resolved;
  // weakly_canonical also accepts a path that does not fully exist.
  value = value ? value->find(std::filesystem::weakly_canonical(folder).string()) : nullptr;
  value = value ? value->find("mcpServers") : nullptr;
  value = value ? value->find("quaverlin-custom-browser") : nullptr;
  value = value ? value->find("env") : nullptr;
  return value ? json::to_string(*value) : "null";
}

// A web application's session made after the project's server has its own
// PORT and SESSION_URL in its worktree once it is set up, not those of the
// older session that the project's folder holds, while nothing of its
// environment has started yet.
TEST(ProjectMcpServers, ANewSessionsWorktreeHasItsOwnValuesRightAfterSetUp) {
  AgentFixture fx;
  db::CreateAgentConfig claude;
  claude.name = "claude-code";
  claude.agent_type = "claude-code";
  claude.executable_path = fx.fake_cli("claude");
  const auto config = agent_config_commands::create_agent_config(fx.state(), claude);
  ASSERT_TRUE(config) << config.error().display();
  agent_configs::wait_for_follow_ups();

  auto source = testing::RepoBuilder::init(fx.home() / "source");
  source.commit_file("README.md", "app\n", "first");
  const auto bare = fx.home() / "repos" / "app.git";
  // The clone needs the commit made above: the sessions branch from main, and a branch without a
  // commit would not exist in the bare repository.
  source.git({"clone", "-q", "--bare", source.path().string(), bare.string()});
  auto db = fx.state().db().get();
  db::CreateProject create_project{"app", bare.string()};
  create_project.web_app = true;
  const auto project = db::insert_project_row(*db, create_project);
  ASSERT_TRUE(project);

  auto sessions = std::make_shared<session_registry::SessionManager>(fx.data_dir(), fx.state().shared_db());
  sessions->register_agent_connection(config->id, "claude-code");
  fx.state().publish_sessions(sessions);
  give_new_sessions_their_mcp_values(fx.state());
  // Creates a session and begins its setup, but starts no environment. The checks are EXPECT
  // because ASSERT returns without a value, which a lambda returning a session does not allow.
  const auto create = [&](const std::string& id, const std::string& branch) {
    session_registry::CreateSubstrateSessionRequest request;
    request.record.session_id = id;
    request.record.agent_config_id = config->id;
    request.record.project_id = project->id;
    request.record.project_name = "app";
    request.record.branch_name = branch;
    request.record.base_branch = "main";
    request.record.web_app = true;
    request.bare = bare;
    request.home = paths::quaverlin_home_dir();
    auto created = session_registry::create_substrate_backed_session(*sessions, request);
    EXPECT_TRUE(created) << created.error().display();
    EXPECT_TRUE(created->record.assigned_port && created->record.subdomain);
    EXPECT_TRUE(session_registry::begin_session_setup_run(*sessions, id));
    return *created;
  };
  // Builds the expected env as text. PORT is a JSON string, so port 20000 gives "20000" in quotes,
  // and APP equals SESSION_URL because the server's APP is configured as ${SESSION_URL}.
  const auto values_of = [&](const session_registry::CreatedSubstrateSession& session) {
    const std::string url = domains::session_url(fx.state().domains().get(), *session.record.subdomain);
    return json::to_string(json::Object{{"APP", url}, {"PORT", std::to_string(*session.record.assigned_port)},
                                        {"SESSION_URL", url}});
  };

  const auto a = create("a1a1a1a1-5b7d-4e8f-9a0b-1c2d3e4f5a6b", "feature/a");
  const std::vector<McpEnvVarValue> values{{"APP", "${SESSION_URL}", false}};
  auto added = add_custom_mcp_server(fx.state(), "Browser", "stdio", "browser-mcp", std::nullopt, std::nullopt,
                                     values, project->id);
  ASSERT_TRUE(added) << added.error().display();
  // The project's folder must hold a's values before b is made; otherwise the checks on b could
  // not show that it did not inherit them.
  ASSERT_EQ(browser_env(bare), values_of(a));

  const auto b = create("b2b2b2b2-4a5b-4c6d-8e9f-0a1b2c3d4e5f", "feature/b");
  // If both sessions had the same port and address, the comparisons below would pass even with the
  // values mixed up.
  ASSERT_NE(values_of(a), values_of(b));
  EXPECT_EQ(browser_env(b.worktree), values_of(b)) << read_text(agent_configs::claude_user_config_path().value());
  EXPECT_EQ(browser_env(a.worktree), values_of(a));
  // Making b must leave the project folder's entry as it was, still with the older session's
  // values.
  EXPECT_EQ(browser_env(bare), values_of(a));
}

}  // namespace
}  // namespace quaverlin::mcp_server_commands
