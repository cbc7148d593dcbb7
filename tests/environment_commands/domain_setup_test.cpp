// The local domains set up while a web application's sessions already have
// their addresses: the proxy takes another port than the one those addresses
// named, and the views, the project's MCP servers and the commands started
// with the old address learn of it.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/session_agent_settings.hpp"
#include "commands/app_fixture.hpp"
#include "commands/command_table.hpp"
#include "db/environments.hpp"
#include "db/sessions.hpp"
#include "domains/domain_system.hpp"
#include "environment_commands/environment_commands.hpp"
#include "environment_commands/session_environment.hpp"
#include "environments/process_manager.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "mcp_server_commands/mcp_server_commands.hpp"
#include "paths/paths.hpp"
#include "projects/config_branch.hpp"
#include "session_commands/session_list.hpp"
#include "session_registry/code_consent.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/session_create.hpp"
#include "substrate/worktree/materialize.hpp"
#include "support/loopback_listener.hpp"
#include "support/loopback_ports.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::environment_commands {
namespace {

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DomainSetUpAfterAddresses : public ::testing::Test {
 protected:
  DomainSetUpAfterAddresses() {
    // No elevation prompt from the set-up: it answers the steps to run as root.
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    app = std::make_unique<testing::AppFixture>();
    auto& state = app->state();
    state.publish_data_dir(app->env().data_dir());
    state.publish_sessions(
        std::make_shared<session_registry::SessionManager>(app->env().data_dir(), state.shared_db()));
    state.publish_processes(std::make_shared<environments::ProcessManager>());
    register_environment_commands(table);
  }
  ~DomainSetUpAfterAddresses() override {
    if (auto processes = app->state().processes()) processes->stop_all();
    if (auto domains = app->state().domains()) domains->stop();
    if (held_fd >= 0) ::close(held_fd);
  }

  db::DbHandle db() { return *app->state().db().get(); }

  // A web application whose start-up command runs until stopped, with
  // OpenCode configured and one MCP server of the project given the
  // session's address.
  void web_application() {
    project_config::ProjectConfig config;
    config.web_app = true;
    config.commands = {{"web", "exec sleep 1000", "startup", false}};
    ASSERT_TRUE(projects::save_config_to_branch(app->repo().path(), config, "config", {}, {}).has_value());
    ASSERT_TRUE(session_registry::allow_project_code_for_created_project(db(), app->project_id()).has_value());
    ASSERT_TRUE(db::execute_write(db(),
                                  "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                  "updated_at) VALUES ('oc', 'OpenCode', 'opencode', 'opencode', '2026', '2026')",
                                  {})
                    .has_value());
    auto added = mcp_server_commands::add_custom_mcp_server(app->state(), "Browser", "stdio", "browser-mcp",
                                                            std::nullopt, std::nullopt,
                                                            {{"APP", "${SESSION_URL}", false}}, app->project_id());
    ASSERT_TRUE(added.has_value()) << added.error().display();
  }

  // A session of the project, its worktree made, holding the name and port given.
  void add_session(const std::string& id, const std::string& subdomain, std::int32_t port) {
    const std::string branch = subdomain.substr(0, subdomain.find('.'));
    substrate::SubstrateCreateRequest create;
    create.session_id = id;
    create.branch_name = branch;
    create.base_branch = "main";
    create.title = branch;
    auto created = substrate::create_substrate_session(app->repo().path(), create);
    ASSERT_TRUE(created.has_value()) << created.error().message;
    auto worktree = substrate::worktree::ensure_session_worktree(app->repo().path(), paths::quaverlin_home_dir(),
                                                                 created->short_sid);
    ASSERT_TRUE(worktree.has_value()) << worktree.error().message;
    auto environment = db::insert_environment_row(db(), db::CreateEnvironment{app->project_id(), "dev"});
    ASSERT_TRUE(environment.has_value());
    db::SessionRecord record;
    record.id = id;
    record.project_id = app->project_id();
    record.environment_id = environment->id;
    record.agent_config_id = "oc";
    record.agent_type = "opencode";
    record.branch_name = branch;
    record.base_branch = "main";
    record.subdomain = subdomain;
    record.assigned_port = port;
    record.created_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(db::insert_session_row(db(), record).has_value());
    app->state().sessions()->put_session(record);
  }

  // The local domain system, not set up yet, whose proxy finds its first
  // port held (as 443 is for a program without privileges) and falls back
  // to a free one.
  std::shared_ptr<domains::DomainSystem> domains_with_first_port_held() {
    std::uint16_t held = 0;
    held_fd = testing::listen_loopback(held);
    auto system = std::make_shared<domains::DomainSystem>(
        app->state().runtime().io(), app->env().data_dir(),
        domains::DomainPorts{.dns = 0, .proxy = {held, testing::free_port()}});
    app->state().publish_domains(system);
    return system;
  }

  commands::CommandAnswer set_up() {
    auto answer = table.invoke(app->state(), "setup_domain_system", commands::InvokePayload(*json::parse("{}")));
    return answer.value_or(commands::CommandAnswer{false, "(no such command)"});
  }

  // Each session's address as the session list gives it.
  std::map<std::string, std::string> listed_addresses() {
    std::map<std::string, std::string> listed;
    auto responses = session_commands::list_session_responses(app->state());
    EXPECT_TRUE(responses.has_value()) << responses.error().display();
    if (!responses) return listed;
    for (const auto& response : *responses) listed[response.id] = response.domain_url.value_or("(none)");
    return listed;
  }

  // The address the MCP server is given in the session's OpenCode configuration.
  std::string mcp_address(const std::string& session_id) {
    const auto document = json::parse(read_file(agents::session_opencode_config(session_id)));
    if (!document) return "(no configuration)";
    const auto* value = document->find("mcp");
    value = value ? value->find("quaverlin-custom-browser-" + app->project_id().substr(0, 8)) : nullptr;
    value = value ? value->find("environment") : nullptr;
    value = value ? value->find("APP") : nullptr;
    return value ? json::to_string(*value) : "(no entry)";
  }

  // The lines the program itself wrote in the session's log (not its commands').
  std::vector<std::string> notices(const std::string& session_id) {
    std::vector<std::string> lines;
    for (const auto& line : app->state().processes()->get_logs(session_id)) {
      if (line.stream == "exit") lines.push_back(line.command_name + ": " + line.line);
    }
    return lines;
  }

  testing::ScopedEnv env;
  std::unique_ptr<testing::AppFixture> app;
  commands::CommandTable table;
  int held_fd = -1;
};

// Sessions given their addresses before the set-up (naming no port), one of
// them running its start-up command: once the proxy serves on another port,
// the session list and each session's MCP server name that port, the views
// are told each new address, and the running command's session is told that
// its command has the old one until restarted. A set-up again on the same
// port tells nothing more.
TEST_F(DomainSetUpAfterAddresses, TheAddressesHandedOutFollowThePortTheProxyTook) {
  web_application();
  const std::string running = "d5000000-0001";
  const std::string idle = "d5000000-0002";
  add_session(running, "login.project", testing::free_port());
  add_session(idle, "signup.project", testing::free_port());
  auto system = domains_with_first_port_held();

  // Started before local domains run: the command has the address without a port.
  auto started = start_session_environment(app->state(), running, std::nullopt);
  ASSERT_FALSE(started.has_value());
  ASSERT_TRUE(app->state().processes()->is_running(running, "web")) << started.error().display();
  ASSERT_TRUE(mcp_server_commands::resync_project_mcp_servers(app->state(), app->project_id()).has_value());
  const std::map<std::string, std::string> before{{running, "https://login.project.zorv"},
                                                  {idle, "https://signup.project.zorv"}};
  ASSERT_EQ(listed_addresses(), before);
  for (const auto& [id, url] : before) ASSERT_EQ(mcp_address(id), "\"" + url + "\"") << id;

  auto receiver = app->state().events().bus().subscribe();
  const auto answer = set_up();
  ASSERT_TRUE(answer.ok) << answer.json;
  ASSERT_NE(system->proxy()->port(), 0);
  const std::string port = std::to_string(system->proxy()->port());
  const std::map<std::string, std::string> after{{running, "https://login.project.zorv:" + port},
                                                 {idle, "https://signup.project.zorv:" + port}};

  EXPECT_EQ(listed_addresses(), after);
  for (const auto& [id, url] : after) EXPECT_EQ(mcp_address(id), "\"" + url + "\"") << id;
  // The views hear of each moved address, and the running command's
  // session of the restart its command needs.
  std::vector<std::string> updated;
  std::vector<std::string> logged;
  for (auto got = receiver.try_recv(); got.kind() != events::Received::Kind::empty; got = receiver.try_recv()) {
    if (!got.is_event()) continue;
    if (got.event().event == "sessions:updated") updated.push_back(got.event().payload);
    if (got.event().event == "session:log") logged.push_back(got.event().payload);
  }
  std::ranges::sort(updated);
  std::vector<std::string> expected_updates{
      R"({"session_id":")" + running + R"(","subdomain":"login.project","domain_url":")" + after.at(running) + "\"}",
      R"({"session_id":")" + idle + R"(","subdomain":"signup.project","domain_url":")" + after.at(idle) + "\"}"};
  std::ranges::sort(expected_updates);
  EXPECT_EQ(updated, expected_updates);
  const std::string notice = "Runs with SESSION_URL https://login.project.zorv, but local domains now answer at " +
                             after.at(running) +
                             ": restart the session's start-up commands to give it the new address";
  ASSERT_EQ(logged.size(), 1U) << ::testing::PrintToString(logged);
  EXPECT_NE(logged[0].find(R"({"sessionId":")" + running + "\""), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find(notice), std::string::npos) << logged[0];
  EXPECT_EQ(notices(running), std::vector<std::string>{"web: " + notice});
  EXPECT_EQ(notices(idle), std::vector<std::string>{});

  // The proxy restarts on the port it had: the addresses stand.
  const auto again = set_up();
  ASSERT_TRUE(again.ok) << again.json;
  ASSERT_EQ(std::to_string(system->proxy()->port()), port);
  for (auto got = receiver.try_recv(); got.kind() != events::Received::Kind::empty; got = receiver.try_recv()) {
    if (got.is_event()) {
      EXPECT_NE(got.event().event, "sessions:updated") << got.event().payload;
      EXPECT_NE(got.event().event, "session:log") << got.event().payload;
    }
  }
  EXPECT_EQ(notices(running).size(), 1U);
  EXPECT_EQ(listed_addresses(), after);
}

}  // namespace
}  // namespace quaverlin::environment_commands
