/*
 * Checks how a project's MCP server gets PORT and SESSION_URL in two places: OpenCode's
 * configuration, one per session, and Claude Code's user file, where only the project's folder has
 * an entry. Two readers turn the env found there into JSON text, and the tests compare it with
 * text built from the session's port and subdomain. The first test puts sessions with chosen ports
 * into the manager and follows them through adding, updating and resyncing the server; the second
 * lets session creation assign the ports. Both need the session manager published before the
 * server is added.
 */
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_config_commands/agent_config_commands.hpp"
#include "agent_config_commands/agent_fixture.hpp"
#include "agent_configs/agent_paths.hpp"
#include "agents/session_agent_settings.hpp"
#include "db/project_tables.hpp"
#include "db/projects.hpp"
#include "db/sessions.hpp"
#include "domains/domain_system.hpp"
#include "domains/session_address.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "mcp_server_commands/mcp_server_commands.hpp"
#include "paths/paths.hpp"
#include "session_registry/post_create.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_manager.hpp"
#include "support/feature_session.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::mcp_server_commands {
namespace {

using testing::AgentFixture;
using testing::read_text;

// The server's env in the session's OpenCode configuration, as JSON text;
// "null" when there is none.
std::string opencode_entry_env(const std::string& session_id, const std::string& project_id) {
  const auto file = agents::session_opencode_config(session_id);
  const auto document = json::parse(read_text(file));
  if (!document) return "null";
  const auto* value = document->find("mcp");
  // The entry's name ends in the first eight characters of the project's id: an id starting
  // 12345678- gives quaverlin-custom-browser-12345678. A missing key at any level leaves value
  // null, which ends as "null".
  value = value ? value->find("quaverlin-custom-browser-" + project_id.substr(0, 8)) : nullptr;
  value = value ? value->find("environment") : nullptr;
  return value ? json::to_string(*value) : "null";
}

// The server's env in the folder's entry of Claude Code's user file, as
// JSON text; "null" when there is none.
std::string claude_entry_env(const std::filesystem::path& folder) {
  const auto file = agent_configs::claude_user_config_path().value();
  const auto document = json::parse(read_text(file));
  if (!document) return "null";
  const auto* value = document->find("projects");
  // Entries are keyed by canonical path, so a folder reached through a symlink is looked up under
  // its real location.
  value = value ? value->find(std::filesystem::weakly_canonical(folder).string()) : nullptr;
  value = value ? value->find("mcpServers") : nullptr;
  value = value ? value->find("quaverlin-custom-browser") : nullptr;
  value = value ? value->find("env") : nullptr;
  return value ? json::to_string(*value) : "null";
}

// A web application's project, its bare clone made from a source
// repository, with Claude Code and OpenCode configured.
struct WebAppProject {
  // The Claude Code configuration's id, not OpenCode's; the second test creates its sessions with
  // it.
  std::string agent_config_id;
  std::filesystem::path bare;
  db::Project project;
};
// Prepares the agents first, then the repository, then the project row, whose path is the bare
// clone. Failures in creating an agent or the row come back as text, so that the calling test can
// stop with an ASSERT, which cannot be used in a function returning a value.
std::expected<WebAppProject, std::string> web_app_project(AgentFixture& fx) {
  std::string claude_id;
  for (const auto* type : {"claude-code", "opencode"}) {
    db::CreateAgentConfig agent;
    agent.name = type;
    agent.agent_type = type;
    agent.executable_path = fx.fake_cli(std::string(type) == "opencode" ? "opencode" : "claude");
    const auto config = agent_config_commands::create_agent_config(fx.state(), agent);
    if (!config) return std::unexpected(config.error().display());
    // Claude Code comes first in the list, so the first id stored is its own, and OpenCode's does
    // not replace it.
    if (claude_id.empty()) claude_id = config->id;
  }
  agent_configs::wait_for_follow_ups();

  auto source = testing::RepoBuilder::init(fx.home() / "source");
  source.commit_file("README.md", "app\n", "first");
  const auto bare = fx.home() / "repos" / "app.git";
  source.git({"clone", "-q", "--bare", source.path().string(), bare.string()});
  auto db = fx.state().db().get();
  db::CreateProject create_project{"app", bare.string()};
  create_project.web_app = true;
  auto project = db::insert_project_row(*db, create_project);
  if (!project) return std::unexpected(project.error().display());
  return WebAppProject{claude_id, bare, std::move(*project)};
}

// A web application's sessions each run their own app: a session's agent
// gets its own session's PORT and SESSION_URL, never another session's, and
// one without a port gets none. OpenCode has them in each session's own
// configuration. Claude Code reads one entry for every session (the
// project's folder's): it holds none of a session's values, only the
// placeholders that Claude Code fills from the agent's own environment.
TEST(ProjectMcpServers, EachSessionWorktreeGetsItsOwnSessionsPortAndAddress) {
  AgentFixture fx;
  const auto made = web_app_project(fx);
  ASSERT_TRUE(made) << made.error();
  const auto& bare = made->bare;
  const auto* project = &made->project;
  auto db = fx.state().db().get();
  const std::string env_file = "TOOL=t1\n";
  // TOOL comes from this stored .env and belongs to no session, so it is expected in every env
  // below, even that of the session without a port.
  ASSERT_TRUE(db::upsert_copy_pattern_file(*db, project->id, ".env", db::Bytes(env_file.begin(), env_file.end())));

  auto sessions = std::make_shared<session_registry::SessionManager>(fx.data_dir(), fx.state().shared_db());
  fx.state().publish_sessions(sessions);
  const auto a = testing::add_feature_session(*db, bare, paths::quaverlin_home_dir(),
                                              "a1a1a1a1-5b7d-4e8f-9a0b-1c2d3e4f5a6b", project->id,
                                              "2026-01-01T00:00:00Z");
  // Further sessions on branches of their own, each newer than the last.
  const auto add_session = [&](const std::string& id, const std::string& branch, const std::string& created_at) {
    substrate::SubstrateCreateRequest create;
    create.session_id = id;
    create.branch_name = branch;
    create.base_branch = "main";
    create.title = branch;
    const auto created = substrate::create_substrate_session(bare, create).value();
    const auto worktree =
        substrate::worktree::ensure_session_worktree(bare, paths::quaverlin_home_dir(), created.short_sid).value();
    // Starting from a's record keeps the project and the other fields the same; only the id,
    // branch and creation time differ.
    db::SessionRecord record = a.record;
    record.id = id;
    record.branch_name = branch;
    record.created_at = created_at;
    EXPECT_TRUE(db::insert_session_row(*db, record));
    return std::pair{record, worktree};
  };
  const auto [b_record, b_worktree] =
      add_session("b2b2b2b2-4a5b-4c6d-8e9f-0a1b2c3d4e5f", "feature/b", "2026-01-02T00:00:00Z");
  const auto [c_record, c_worktree] =
      add_session("c3c3c3c3-4a5b-4c6d-8e9f-0a1b2c3d4e5f", "feature/c", "2026-01-03T00:00:00Z");
  // Takes the record by value, so the port and subdomain go only into the copy handed to the
  // manager, not into a.record or the rows already inserted.
  const auto with_port = [](db::SessionRecord record, std::int32_t port, const std::string& subdomain) {
    record.assigned_port = port;
    record.subdomain = subdomain;
    return record;
  };
  sessions->put_session(with_port(a.record, 20000, "a.app"));
  sessions->put_session(with_port(b_record, 20001, "b.app"));
  sessions->put_session(c_record);  // no port: its environment never started

  const auto url = [&](const std::string& subdomain) {
    return domains::served_session_url(subdomain);
  };
  // With equal addresses, a mix-up between sessions a and b would go unseen in APP and
  // SESSION_URL.
  ASSERT_NE(url("a.app"), url("b.app"));
  // The full env of a session with a port: for "20001" and "b.app", P and PORT are both "20001",
  // while APP and SESSION_URL are both b's address. P and APP are the server's configured values
  // with their references filled in; PORT and SESSION_URL are added beside them.
  const auto session_env = [&](const std::string& port, const std::string& subdomain) {
    return json::to_string(json::Object{
        {"APP", url(subdomain)}, {"P", port}, {"PORT", port}, {"SESSION_URL", url(subdomain)}, {"TOOL", "t1"}});
  };
  // Without a port the references become empty strings, and the PORT and SESSION_URL keys are
  // absent altogether, not empty.
  const auto without_session = json::to_string(json::Object{{"APP", ""}, {"P", ""}, {"TOOL", "t1"}});
  // The configured ${PORT} is expected as ${PORT:-}, the form with an empty default, so an agent
  // whose environment lacks the variable gets an empty value. TOOL is the same for all sessions
  // and is written out.
  const auto shared =
      json::to_string(json::Object{{"APP", "${SESSION_URL:-}"}, {"P", "${PORT:-}"}, {"TOOL", "t1"}});

  const std::vector<McpEnvVarValue> values{{"APP", "${SESSION_URL}", false}, {"P", "${PORT}", false}};
  auto added = add_custom_mcp_server(fx.state(), "Browser", "stdio", "browser-mcp", std::nullopt, std::nullopt,
                                     values, project->id);
  ASSERT_TRUE(added) << added.error().display();
  // Checks every entry after a step. Only b's port is a parameter, since it is the only value that
  // changes during the test; the trace adds the step's name to a failure.
  const auto expect_entries = [&](const std::string& b_port, const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(claude_entry_env(bare), shared);
    // The worktrees must have no server env of their own in Claude Code's file: the project
    // folder's entry is the only one.
    for (const auto* worktree : {&a.worktree, &b_worktree, &c_worktree}) EXPECT_EQ(claude_entry_env(*worktree), "null");
    EXPECT_EQ(opencode_entry_env(a.record.id, project->id), session_env("20000", "a.app"));
    EXPECT_EQ(opencode_entry_env(b_record.id, project->id), session_env(b_port, "b.app"));
    EXPECT_EQ(opencode_entry_env(c_record.id, project->id), without_session);
  };
  expect_entries("20001", "added");
  // Saving the same values again must give the same entries, with the references still resolved
  // per session.
  ASSERT_TRUE(update_mcp_server_env_vars(fx.state(), added->id, values));
  expect_entries("20001", "values replaced");
  // B's environment starts again on another port: its entry follows.
  sessions->update_session(b_record.id, [](db::SessionRecord& r) { r.assigned_port = 20005; });
  // Changing the record in the manager is followed by an explicit resync, after which b's entry
  // must show 20005 while a, c and the shared entry stay as they were.
  resync_mcp_servers_after_env_change(fx.state(), project->id);
  expect_entries("20005", "resynced");
}

// A web application's session made after the project's server has its own
// PORT and SESSION_URL in its OpenCode configuration once it is set up, not
// those of the older session, while nothing of its environment has started
// yet; Claude Code's one entry holds neither.
TEST(ProjectMcpServers, ANewSessionsWorktreeHasItsOwnValuesRightAfterSetUp) {
  AgentFixture fx;
  const auto made = web_app_project(fx);
  ASSERT_TRUE(made) << made.error();
  const auto& bare = made->bare;
  const auto* project = &made->project;

  auto sessions = std::make_shared<session_registry::SessionManager>(fx.data_dir(), fx.state().shared_db());
  sessions->register_agent_connection(made->agent_config_id, "claude-code");
  fx.state().publish_sessions(sessions);
  // Comes before the first session is created, so that both sessions are made with it in place.
  give_new_sessions_their_mcp_values(fx.state());
  const auto create = [&](const std::string& id, const std::string& branch) {
    session_registry::CreateSubstrateSessionRequest request;
    request.record.session_id = id;
    request.record.agent_config_id = made->agent_config_id;
    request.record.project_id = project->id;
    request.record.project_name = "app";
    request.record.branch_name = branch;
    request.record.base_branch = "main";
    request.record.web_app = true;
    request.bare = bare;
    request.home = paths::quaverlin_home_dir();
    auto created = session_registry::create_substrate_backed_session(*sessions, request);
    EXPECT_TRUE(created) << created.error().display();
    // The port and subdomain must be there as soon as the session is created, before setup begins;
    // values_of dereferences both.
    EXPECT_TRUE(created->record.assigned_port && created->record.subdomain);
    EXPECT_TRUE(session_registry::begin_session_setup_run(*sessions, id));
    return *created;
  };
  // APP is configured as ${SESSION_URL}, so it carries the same address as SESSION_URL. There is
  // no TOOL here, because this test stores no .env.
  const auto values_of = [&](const session_registry::CreatedSubstrateSession& session) {
    const std::string url = domains::served_session_url(*session.record.subdomain);
    return json::to_string(json::Object{{"APP", url}, {"PORT", std::to_string(*session.record.assigned_port)},
                                        {"SESSION_URL", url}});
  };

  const auto a = create("a1a1a1a1-5b7d-4e8f-9a0b-1c2d3e4f5a6b", "feature/a");
  const std::vector<McpEnvVarValue> values{{"APP", "${SESSION_URL}", false}};
  auto added = add_custom_mcp_server(fx.state(), "Browser", "stdio", "browser-mcp", std::nullopt, std::nullopt,
                                     values, project->id);
  ASSERT_TRUE(added) << added.error().display();
  const auto shared = json::to_string(json::Object{{"APP", "${SESSION_URL:-}"}});
  // Session a was there before the server, so its entry comes from adding the server, while b's
  // further down has to come from b's own creation and setup.
  ASSERT_EQ(opencode_entry_env(a.record.id, project->id), values_of(a));

  const auto b = create("b2b2b2b2-4a5b-4c6d-8e9f-0a1b2c3d4e5f", "feature/b");
  // Guards the checks below: they prove nothing unless the two sessions differ in port or address.
  ASSERT_NE(values_of(a), values_of(b));
  EXPECT_EQ(opencode_entry_env(b.record.id, project->id), values_of(b));
  // Setting up b must not rewrite the older session's entry with the newer values.
  EXPECT_EQ(opencode_entry_env(a.record.id, project->id), values_of(a));
  // The shared entry still has only the placeholder after two sessions; on a failure the whole
  // user file is printed.
  EXPECT_EQ(claude_entry_env(bare), shared) << read_text(agent_configs::claude_user_config_path().value());
  EXPECT_EQ(claude_entry_env(b.worktree), "null");
}

}  // namespace
}  // namespace quaverlin::mcp_server_commands
