// The environment, session-log, domain and status rows of the application's
// command table, on the process manager and domain system the application
// installs.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "agent_configs/agent_paths.hpp"
#include "application/command_table.hpp"
#include "application/application_wiring.hpp"
#include "application/environment_wiring.hpp"
#include "commands/after_answer.hpp"
#include "domains/domain_system.hpp"
#include "environments/process_manager.hpp"
#include "db/environments.hpp"
#include "db/projects.hpp"
#include "db/sessions.hpp"
#include "platform/process.hpp"
#include "projects/config_branch.hpp"
#include "session_registry/code_consent.hpp"
#include "session_registry/session_manager.hpp"
#include "events/event_bus.hpp"
#include "ids/short_sid.hpp"
#include "sandbox/launch.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/descriptors_naming.hpp"
#include "support/held_log_message.hpp"
#include "support/loopback_ports.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::application {
namespace {

using web_remote::json_string;

struct Wired {
  Wired() {
    free_ports.set("QUAVERLIN_DNS_PORT", "0");
    free_ports.set("QUAVERLIN_PROXY_PORT", "0");
    app.state().publish_data_dir(app.env().data_dir());
    install_application_slots(app.state(), app.env().data_dir());
  }
  ~Wired() {
    if (auto domains = app.state().domains()) domains->stop();
  }
  // The local domain system set up and serving, on ports of its own pick.
  void serve_local_domains() {
    quaverlin::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    no_display.set("WAYLAND_DISPLAY", std::nullopt);
    auto system = std::make_shared<domains::DomainSystem>(app.state().runtime().io(), app.env().data_dir(),
                                                          domains::DomainPorts{.dns = 0, .proxy = {0}});
    app.state().publish_domains(system);
    ASSERT_TRUE(system->setup(false).has_value());
  }
  // The answer of a start that routed `subdomain` through the serving proxy.
  std::string site(const std::string& subdomain) {
    return "\"https://" + subdomain + ".zorv:" + std::to_string(app.state().domains()->proxy()->port()) + "\"";
  }
  // The answer of `command` as JSON text, or "error: <text>".
  std::string call(std::string_view command, const std::string& params = "{}") {
    auto answer = application::application_command_table()->dispatch_web_remote(app.state(), command,
                                                                                *json::parse(params));
    return answer ? json::to_string(*answer) : "error: " + answer.error();
  }
  // The domain system the program's wiring starts serves on free ports:
  // other tests run side by side.
  quaverlin::testing::ScopedEnv free_ports;
  quaverlin::testing::AppFixture app;
};

std::string field(const std::string& json_text, std::string_view key) {
  auto value = json::parse(json_text);
  const auto* found = value ? value->find(key) : nullptr;
  return found ? json::to_string(*found) : "";
}

TEST(EnvironmentRows, CreateListUpdateDeleteWithTheirEvents) {
  Wired f;
  auto events = f.app.state().events().bus().subscribe();
  const std::string project = json_string(f.app.project_id());
  EXPECT_EQ(f.call("list_environments"), "[]");
  const auto first = f.call("create_environment", R"({"environment":{"project_id":)" + project + R"(,"name":"dev"}})");
  EXPECT_EQ(field(first, "assigned_port"), "10000") << first;
  EXPECT_EQ(field(first, "status"), "\"inactive\"");
  EXPECT_EQ(field(first, "worktree_path"), "null");
  // The array form reads the same record.
  const auto second = f.call("create_environment", R"({"environment":[)" + project + R"(,"api",null,null,null,null]})");
  EXPECT_EQ(field(second, "assigned_port"), "10001") << second;
  const std::string id = json::parse(field(first, "id"))->as_string();

  const auto listed = json::parse(f.call("list_environments", R"({"project_id":)" + project + "}"));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->as_array().size(), 2U);
  EXPECT_EQ(json::to_string(*listed->as_array()[0].find("name")), "\"api\"");
  EXPECT_EQ(f.call("list_environments", R"({"project_id":"none"})"), "[]");

  const auto updated =
      f.call("update_environment", R"({"id":")" + id + R"(","update":{"status":"running","worktree_path":null}})");
  EXPECT_EQ(field(updated, "status"), "\"running\"") << updated;
  EXPECT_EQ(field(updated, "name"), "\"dev\"");
  EXPECT_EQ(f.call("get_environment", R"({"id":")" + id + "\"}"), updated);
  EXPECT_EQ(f.call("delete_environment", R"({"id":")" + id + "\"}"), "null");
  EXPECT_EQ(f.call("delete_environment", R"({"id":")" + id + "\"}"), "error: Not found: Environment not found: " + id);
  EXPECT_EQ(f.call("update_environment", R"({"id":")" + id + R"(","update":{}})"),
            "error: Not found: Environment not found: " + id);
  // The port of a deleted environment is free again.
  EXPECT_EQ(field(f.call("create_environment", R"({"environment":{"project_id":)" + project + R"(,"name":"x"}})"), "assigned_port"),
            "10000");
  EXPECT_EQ(f.call("create_environment", R"({"environment":["p","x"]})"),
            "error: param 'environment': invalid length 2, expected struct CreateEnvironment with 6 elements");
  EXPECT_EQ(f.call("update_environment", R"({"update":{}})"),
            "error: param 'id': invalid type: null, expected a string");

  std::vector<std::string> names;
  for (auto got = events.try_recv(); got.is_event(); got = events.try_recv()) names.push_back(got.event().event);
  EXPECT_EQ(names, (std::vector<std::string>{"environments:created", "environments:created", "environments:updated",
                                             "environments:deleted", "environments:created"}));
}

TEST(EnvironmentRows, SessionLogsComeFromTheManagedCommands) {
  Wired f;
  auto events = f.app.state().events().bus().subscribe();
  EXPECT_EQ(f.call("get_session_logs", R"({"session_id":"s1"})"), "[]");
  environments::ManagedCommand command;
  command.session_id = "s1";
  command.command_name = "dev";
  command.spec.program = "/bin/sh";
  command.spec.args = {"-c", "echo one; echo two"};
  command.log_dir = f.app.env().root() / "logs";
  ASSERT_TRUE(f.app.state().processes()->start(command).has_value());
  std::string logs;
  for (int i = 0; i < 300 && logs.find("two") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    logs = f.call("get_session_logs", R"({"session_id":"s1"})");
  }
  EXPECT_NE(logs.find(R"("stream":"stdout","command_name":"dev","line":"one"})"), std::string::npos) << logs;
  bool saw_event = false;
  for (int i = 0; i < 300 && !saw_event; ++i) {
    for (auto got = events.try_recv(); got.is_event(); got = events.try_recv()) {
      if (got.event().event == "session:log" && got.event().payload.find(R"("sessionId":"s1")") != std::string::npos) {
        saw_event = true;
      }
    }
    if (!saw_event) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(saw_event);
  f.app.state().processes()->stop_all();
  // Other windows empty their logs on the clear's event; a clear refused
  // for an unknown id sends none.
  for (auto got = events.try_recv(); got.is_event(); got = events.try_recv()) {
  }
  EXPECT_EQ(f.call("clear_session_logs", R"({"session_id":"nobody"})"), "error: Not found: Session not found");
  EXPECT_EQ(f.call("clear_session_logs", R"({"session_id":"s1"})"), "null");
  EXPECT_EQ(f.call("get_session_logs", R"({"session_id":"s1"})"), "[]");
  std::vector<std::string> cleared;
  for (auto got = events.try_recv(); got.is_event(); got = events.try_recv()) {
    if (got.event().event == "session:logs_cleared") cleared.push_back(got.event().payload);
  }
  EXPECT_EQ(cleared, std::vector<std::string>{R"("s1")"});
}

TEST(EnvironmentRows, DomainSystemRoutesCertificatesAndStatus) {
  Wired f;
  EXPECT_EQ(f.call("get_domain_status"), "error: Internal error: Certificate manager not initialized");
  start_local_domain_system(f.app.state());
  const auto status = f.call("get_domain_status");
  EXPECT_EQ(field(status, "ca_installed"), "true") << status;
  EXPECT_EQ(field(status, "dns_server_running"), "false");
  EXPECT_EQ(field(status, "sandbox_available"), sandbox::probe_sandbox_capability().available ? "true" : "false");

  EXPECT_EQ(f.call("add_domain_route", R"({"subdomain":"app","target_host":"127.0.0.1","target_port":5173})"), "null");
  EXPECT_EQ(f.call("add_domain_route", R"({"subdomain":"app","target_host":"127.0.0.1","target_port":70000})"),
            "error: param 'target_port': invalid value: integer `70000`, expected u16");
  EXPECT_EQ(f.call("list_domain_routes"), R"([{"subdomain":"app","target_host":"127.0.0.1","target_port":5173}])");
  EXPECT_EQ(f.call("remove_domain_route", R"({"subdomain":"app"})"), "null");
  EXPECT_EQ(f.call("list_domain_routes"), "[]");

  const auto issued = f.call("generate_certificate", R"({"domains":["app.myproj.zorv"]})");
  const auto cert = json::parse(field(issued, "cert_path"));
  ASSERT_TRUE(cert.has_value() && cert->is_string()) << issued;
  EXPECT_TRUE(std::filesystem::exists(cert->as_string()));
  EXPECT_TRUE(f.call("generate_certificate", R"({"domains":["example.com"]})").starts_with("error: ")) ;
  EXPECT_EQ(f.call("generate_certificate", R"({"domains":"app.zorv"})"),
            "error: param 'domains': invalid type: string \"app.zorv\", expected a sequence");
}

// A hand-made route names DNS labels of the namespace and a target on this
// machine; other targets only when the settings list them.
TEST(EnvironmentRows, DomainRoutesTakeDnsLabelsAndLoopbackTargetsUnlessTheSettingsAllowMore) {
  Wired f;
  start_local_domain_system(f.app.state());
  auto route = [&](const std::string& subdomain, const std::string& host) {
    return f.call("add_domain_route", R"({"subdomain":)" + json_string(subdomain) + R"(,"target_host":)" +
                                          json_string(host) + R"(,"target_port":8080})");
  };
  const std::string bad_label =
      "error: Invalid operation: Invalid subdomain '{}': use labels of letters, digits and hyphens (1 to 63 each, "
      "no hyphen at either end) separated by dots";
  auto label_error = [&](const std::string& subdomain) {
    std::string text = bad_label;
    return text.replace(text.find("{}"), 2, subdomain);
  };
  auto elsewhere = [](const std::string& host) {
    return "error: Invalid operation: Target host '" + host +
           "' is not on this machine; add it to sandbox.domain_route_hosts in the settings to allow routes to it";
  };
  struct Case {
    std::string subdomain, host, answer;
  };
  const std::vector<Case> cases = {
      {"API", "localhost", "null"},
      {"web.api", "127.0.0.2", "null"},
      {"v6", "::1", "null"},
      {"mapped", "::ffff:127.0.0.1", "null"},
      {"../../x", "127.0.0.1", label_error("../../x")},
      {"", "127.0.0.1", label_error("")},
      {"-api", "127.0.0.1", label_error("-api")},
      {"a..b", "127.0.0.1", label_error("a..b")},
      {"a_b", "127.0.0.1", label_error("a_b")},
      {std::string(64, 'a'), "127.0.0.1", label_error(std::string(64, 'a'))},
      {"meta", "169.254.169.254", elsewhere("169.254.169.254")},
      {"lan", "10.0.0.5", elsewhere("10.0.0.5")},
      {"far", "example.com", elsewhere("example.com")},
      {"odd", "../../x", "error: Invalid operation: Invalid target host '../../x': not an IP address or host name"},
      {"odd", "127.0.0.1/x", "error: Invalid operation: Invalid target host '127.0.0.1/x': not an IP address or host name"},
  };
  for (const auto& c : cases) EXPECT_EQ(route(c.subdomain, c.host), c.answer) << c.subdomain << " -> " << c.host;
  const auto listed = f.call("list_domain_routes");
  for (const char* refused : {"meta", "lan", "far", "odd", "x\""}) {
    EXPECT_EQ(listed.find(std::string("\"") + refused), std::string::npos) << listed;
  }

  auto config = f.app.state().settings()->current();
  config.sandbox.domain_route_hosts = {"10.0.0.5", "Example.COM"};
  f.app.state().publish_settings(config);
  EXPECT_EQ(route("lan", "10.0.0.5"), "null");
  EXPECT_EQ(route("far", "example.com"), "null");
  EXPECT_EQ(route("meta", "169.254.169.254"), elsewhere("169.254.169.254"));
  EXPECT_NE(f.call("list_domain_routes").find(R"({"subdomain":"lan","target_host":"10.0.0.5","target_port":8080})"),
            std::string::npos);
}

TEST(EnvironmentRows, NetworkAndSandboxStatus) {
  Wired f;
  EXPECT_EQ(f.call("get_network_status"), "true");
  f.app.state().network_online().store(false);
  EXPECT_EQ(f.call("get_network_status", "null"), "false");
  // Whether bubblewrap can make its namespaces on this machine, and why not.
  const auto probed = sandbox::probe_sandbox_capability();
  EXPECT_EQ(f.call("get_sandbox_status"),
            probed.available ? R"({"available":true,"mechanism":"bubblewrap"})"
                             : R"({"available":false,"mechanism":"bubblewrap","reason":)" + json_string(probed.reason) +
                                   "}");
}

// The set-up probes the sandbox again and every reader sees the fresh
// answer; there is no account to create here, so it answers false. The web
// remote may not run it.
TEST(EnvironmentRows, SandboxSetupProbesAgainAndKeepsTheFreshAnswer) {
  Wired f;
  const auto before = f.call("get_sandbox_status");
  EXPECT_EQ(f.call("sandbox_setup"), "error: Not available in web remote mode");
  quaverlin::testing::TempDir tools;
  {
    std::ofstream bwrap(tools.path() / "bwrap");
    bwrap << "#!/bin/sh\necho 'no namespaces for this test' >&2\nexit 1\n";
  }
  std::filesystem::permissions(tools.path() / "bwrap", std::filesystem::perms::owner_all);
  const auto& table = *application::application_command_table();
  const auto setup = [&] {
    return table.invoke(f.app.state(), "sandbox_setup", commands::InvokePayload(json::Value(json::Object{})));
  };
  {
    quaverlin::testing::ScopedEnv path("PATH", tools.path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(setup(), (commands::CommandAnswer{true, "false"}));
  }
  EXPECT_EQ(f.call("get_sandbox_status"),
            R"({"available":false,"mechanism":"bubblewrap","reason":"bubblewrap cannot create namespaces here )"
            R"((user namespaces may be disabled): no namespaces for this test"})");
  EXPECT_EQ(setup(), (commands::CommandAnswer{true, "false"}));
  EXPECT_EQ(f.call("get_sandbox_status"), before);
}

}  // namespace
}  // namespace quaverlin::application

namespace quaverlin::application {
namespace {

// A session of the fixture's project, bound to one of its environments.
std::string add_session(Wired& f, const std::string& id, std::optional<std::string> branch) {
  auto db = *f.app.state().db().get();
  auto environment = db::insert_environment_row(db, db::CreateEnvironment{f.app.project_id(), "dev"});
  EXPECT_TRUE(environment.has_value());
  db::SessionRecord record;
  record.id = id;
  record.project_id = f.app.project_id();
  record.environment_id = environment->id;
  record.agent_config_id = "claude";
  record.agent_type = "claude-code";
  record.branch_name = std::move(branch);
  record.created_at = "2026-01-01T00:00:00+00:00";
  auto agent = db::execute_write(db,
                                 "INSERT OR IGNORE INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                 "updated_at) VALUES ('claude', 'Claude', 'claude-code', 'claude', '2026', '2026')",
                                 {});
  EXPECT_TRUE(agent.has_value());
  EXPECT_TRUE(db::insert_session_row(db, record).has_value());
  f.app.state().sessions()->put_session(record);
  std::filesystem::create_directories(f.app.env().home_dir() / "w" / ids::short_sid_for(id));
  return id;
}

TEST(SessionEnvironmentRows, DomainsAreAllocatedThenTheEnvironmentStartsAndStops) {
  Wired f;
  const auto first = add_session(f, "a1b2c3d4e5f6", std::nullopt);
  const auto second = add_session(f, "0f0f0f0f-1111", "feature/Login_Page");
  auto events = f.app.state().events().bus().subscribe();

  EXPECT_EQ(f.call("allocate_project_domains", R"({"project_id":"nope"})"), "error: Not found: Project not found: nope");
  EXPECT_EQ(f.call("allocate_project_domains", R"({"project_id":)" + json_string(f.app.project_id()) + "}"), "null");
  const auto a = f.app.state().sessions()->get_session_state(first);
  const auto b = f.app.state().sessions()->get_session_state(second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->subdomain, "a1b2c3d4.project");
  // Branch names become DNS labels: no underscore.
  EXPECT_EQ(b->subdomain, "login-page.project");
  EXPECT_NE(a->assigned_port, b->assigned_port);
  EXPECT_EQ(f.call("is_session_domain_active", R"({"session_id":")" + first + "\"}"), "false");

  // The project is no web application (its configuration is the default):
  // no address, yet the session's environment is on.
  EXPECT_EQ(f.call("start_session_domain", R"({"session_id":")" + first + "\"}"), "\"\"");
  EXPECT_EQ(f.call("is_session_domain_active", R"({"session_id":")" + first + "\"}"), "true");
  EXPECT_EQ(f.call("start_session_domain", R"({"session_id":"missing"})"), "error: Not found: Session not found");
  EXPECT_EQ(f.call("stop_session_domain", R"({"session_id":")" + first + "\"}"), "null");
  EXPECT_EQ(f.call("is_session_domain_active", R"({"session_id":")" + first + "\"}"), "false");
  // An unknown id is no session whose domain could be stopped or asked about.
  EXPECT_EQ(f.call("stop_session_domain", R"({"session_id":"missing"})"), "error: Not found: Session not found");
  EXPECT_EQ(f.call("is_session_domain_active", R"({"session_id":"missing"})"), "error: Not found: Session not found");
  // The default configuration has no shared commands.
  EXPECT_EQ(f.call("get_shared_commands_status", R"({"project_id":)" + json_string(f.app.project_id()) + "}"), "[]");
  EXPECT_EQ(f.call("get_shared_commands_status", R"({"project_id":"nope"})"),
            "error: Not found: Project not found: nope");

  std::vector<std::string> seen;
  for (auto got = events.try_recv(); got.is_event(); got = events.try_recv()) {
    seen.push_back(got.event().event + " " + got.event().payload);
  }
  // The stop (not the start: no web application) writes the project's MCP servers again.
  ASSERT_EQ(seen.size(), 8U) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[6], "project:env_changed " + json_string(f.app.project_id()));
  EXPECT_TRUE(seen[7].starts_with("mcp_servers:changed ")) << seen[7];
  EXPECT_EQ(seen[2], R"(sessions:updated {"session_id":"a1b2c3d4e5f6","domain_active":true,"subdomain":null,"domain_url":null})");
  EXPECT_EQ(seen[4], R"(sessions:updated {"session_id":"a1b2c3d4e5f6","domain_active":false})");
}

}  // namespace
}  // namespace quaverlin::application

namespace quaverlin::application {
namespace {

TEST(SessionEnvironmentRows, AWebApplicationsCommandsRunAndItsNameIsRoutedUntilStop) {
  Wired f;
  project_config::ProjectConfig config;
  config.web_app = true;
  config.commands = {{"web", "echo \"serving on $PORT at $SESSION_URL\"; exec sleep 30", "startup", true},
                     {"setup", "echo once", "init", false}};
  ASSERT_TRUE(projects::save_config_to_branch(f.app.repo().path(), config, "config", {}, {}).has_value());
  auto db = *f.app.state().db().get();
  f.serve_local_domains();
  const auto id = add_session(f, "5e55104e-0001", "feat-x");

  // The start-up commands came with the repository: without the project's
  // consent nothing of the environment starts.
  const auto refused = f.call("start_session_domain", R"({"session_id":")" + id + "\"}");
  EXPECT_NE(refused.find("allow_environment_commands"), std::string::npos) << refused;
  ASSERT_TRUE(session_registry::allow_project_code_for_created_project(db, f.app.project_id()).has_value());
  EXPECT_EQ(f.call("list_domain_routes"), "[]");
  ASSERT_EQ(f.call("allocate_project_domains", R"({"project_id":)" + json_string(f.app.project_id()) + "}"), "null");
  const auto port = *f.app.state().sessions()->get_session_state(id)->assigned_port;

  // A name that is no start-up command starts nothing, and says so.
  EXPECT_EQ(f.call("start_session_domain", R"({"session_id":")" + id + R"(","command_names":["wbe"]})"),
            "error: Not found: No start-up command of the project is named wbe");
  EXPECT_EQ(f.call("is_session_domain_active", R"({"session_id":")" + id + "\"}"), "false");
  EXPECT_EQ(f.call("start_session_domain", R"({"session_id":")" + id + "\"}"), f.site("feat-x.project"));
  EXPECT_EQ(f.call("list_domain_routes"),
            R"([{"subdomain":"feat-x.project","target_host":"127.0.0.1","target_port":)" + std::to_string(port) + "}]");
  std::string logs;
  for (int i = 0; i < 300 && logs.find("serving") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    logs = f.call("get_session_logs", R"({"session_id":")" + id + "\"}");
  }
  EXPECT_NE(logs.find("serving on " + std::to_string(port) + " at https://feat-x.project.zorv"), std::string::npos)
      << logs;
  EXPECT_EQ(f.call("get_shared_commands_status", R"({"project_id":)" + json_string(f.app.project_id()) + "}"),
            R"([{"command_name":"web","running":true,"running_in_session_id":")" + id +
                R"(","running_in_session_title":null}])");
  // A session with a domain keeps it when the project's domains are
  // allocated again: its server runs on that port.
  ASSERT_EQ(f.call("allocate_project_domains", R"({"project_id":)" + json_string(f.app.project_id()) + "}"), "null");
  EXPECT_EQ(*f.app.state().sessions()->get_session_state(id)->assigned_port, port);

  EXPECT_EQ(f.call("stop_session_domain", R"({"session_id":")" + id + "\"}"), "null");
  EXPECT_EQ(f.call("list_domain_routes"), "[]");
  EXPECT_TRUE(f.app.state().processes()->running_commands(id).empty());
  EXPECT_EQ(f.call("get_shared_commands_status", R"({"project_id":)" + json_string(f.app.project_id()) + "}"),
            R"([{"command_name":"web","running":false,"running_in_session_id":null,"running_in_session_title":null}])");

  // A ".zorv" left as a link (tracked so, or planted by an agent) gets no
  // logs written through it: the start says so and runs nothing.
  const auto worktree = f.app.env().home_dir() / "w" / ids::short_sid_for(id);
  const auto elsewhere = f.app.env().home_dir() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::remove_all(worktree / ".zorv");
  std::filesystem::create_directory_symlink(elsewhere, worktree / ".zorv");
  const auto linked = f.call("start_session_domain", R"({"session_id":")" + id + "\"}");
  EXPECT_NE(linked.find(".zorv is a symbolic link: nothing is written through it"), std::string::npos) << linked;
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_TRUE(f.app.state().processes()->running_commands(id).empty());
  EXPECT_EQ(f.call("list_domain_routes"), "[]");

  // A start where no command could start (its log is a link) hands out no
  // address and marks nothing running: no end would ever take it back.
  std::filesystem::remove(worktree / ".zorv");
  std::filesystem::create_directories(worktree / ".zorv" / "logs");
  std::filesystem::create_symlink(elsewhere / "web.log", worktree / ".zorv" / "logs" / "web.log");
  const auto none = f.call("start_session_domain", R"({"session_id":")" + id + "\"}");
  EXPECT_TRUE(none.starts_with("error: ") && none.find("None of the session's start-up commands started") !=
                                                 std::string::npos)
      << none;
  EXPECT_EQ(f.call("is_session_domain_active", R"({"session_id":")" + id + "\"}"), "false");
  EXPECT_EQ(f.call("list_domain_routes"), "[]");
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "web.log"));
}

}  // namespace
}  // namespace quaverlin::application

namespace quaverlin::application {
namespace {

// Waits until the session's log buffer holds `text` (or a few seconds pass).
std::string logs_once_holding(Wired& f, const std::string& id, std::string_view text) {
  std::string logs;
  for (int i = 0; i < 500 && logs.find(text) == std::string::npos; ++i) {
    logs = f.call("get_session_logs", R"({"session_id":")" + id + "\"}");
    if (logs.find(text) == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return logs;
}

// Asks for the init commands again once the run before has ended: its last
// line may come just before it has.
std::string retried(Wired& f, const std::string& id) {
  std::string answer;
  for (int i = 0; i < 500; ++i) {
    answer = f.call("retry_init_commands", R"({"session_id":")" + id + "\"}");
    if (answer.find("init commands are still running") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return answer;
}

TEST(SessionEnvironmentRows, RetryRunsTheInitCommandsAgainOnlyWithTheProjectsConsent) {
  Wired f;
  project_config::ProjectConfig config;
  config.commands = {{"prepare", "echo ran >> init-ran.txt", "init", false},
                     {"broken", "echo 'no such tool' >&2; exit 3", "init", false},
                     {"web", "sleep 30", "startup", false}};
  ASSERT_TRUE(projects::save_config_to_branch(f.app.repo().path(), config, "config", {}, {}).has_value());
  auto db = *f.app.state().db().get();
  const auto id = add_session(f, "7e7e7e7e-0002", "feat-retry");
  const auto worktree = f.app.env().home_dir() / "w" / ids::short_sid_for(id);

  EXPECT_EQ(f.call("retry_init_commands", R"({"session_id":"missing"})"), "error: Not found: Session not found");
  EXPECT_EQ(f.call("retry_init_commands", "{}"), "error: param 'session_id': invalid type: null, expected a string");

  // Without the project's consent the commands do not run; the buffer says
  // which setting allows them.
  f.app.state().processes()->append_log(id, {"2026-01-01T00:00:00Z", "exit", "prepare", "an earlier failure"});
  EXPECT_EQ(f.call("retry_init_commands", R"({"session_id":")" + id + "\"}"), "null");
  auto logs = logs_once_holding(f, id, "allow_environment_commands");
  EXPECT_NE(logs.find(R"("stream":"exit")"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("an earlier failure"), std::string::npos) << logs;
  EXPECT_FALSE(std::filesystem::exists(worktree / "init-ran.txt"));

  // With it, every init command runs again in the session's worktree (and
  // the start-up command is left alone); a failure becomes an "exit" line.
  ASSERT_TRUE(session_registry::allow_project_code_for_created_project(db, f.app.project_id()).has_value());
  auto events = f.app.state().events().bus().subscribe();
  EXPECT_EQ(retried(f, id), "null");
  logs = logs_once_holding(f, id, "Init command 'broken' failed: no such tool");
  EXPECT_EQ(logs.find("allow_environment_commands"), std::string::npos) << logs;
  ASSERT_EQ(json::parse(logs)->as_array().size(), 1U) << logs;
  EXPECT_NE(logs.find(R"("stream":"exit","command_name":"broken")"), std::string::npos) << logs;
  std::ifstream ran(worktree / "init-ran.txt");
  std::string line;
  EXPECT_TRUE(std::getline(ran, line));
  EXPECT_EQ(line, "ran");
  EXPECT_TRUE(f.app.state().processes()->running_commands(id).empty());
  bool announced = false;
  for (auto got = events.try_recv(); got.is_event(); got = events.try_recv()) {
    announced = announced || (got.event().event == "session:log" &&
                              got.event().payload.find("no such tool") != std::string::npos);
  }
  EXPECT_TRUE(announced);

  // A session whose worktree is gone and cannot be built (no clone URL).
  std::filesystem::remove_all(worktree);
  EXPECT_EQ(f.call("retry_init_commands", R"({"session_id":")" + id + "\"}"),
            "error: Internal error: Workspace not found for session " + id);
}

}  // namespace
}  // namespace quaverlin::application

namespace quaverlin::application {
namespace {

// A machine with pyenv (a stand-in on PATH, a Python build under its root)
// and direnv (a stand-in that records what it is asked to allow).
struct ToolMachine {
  ToolMachine() {
    write(dir / "bin" / "pyenv", "#!/bin/sh\nexit 0\n");
    write(dir / "bin" / "direnv", "#!/bin/sh\necho \"$*\" >> '" + (dir / "direnv.calls").string() + "'\n");
    ::chmod((dir / "bin" / "pyenv").c_str(), 0755);
    ::chmod((dir / "bin" / "direnv").c_str(), 0755);
    std::filesystem::create_directories(dir / "pyenv" / "versions" / "3.12.1" / "bin");
    env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    env.set("PYENV_ROOT", (dir / "pyenv").string());
  }
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  quaverlin::testing::TempDir dir;
  quaverlin::testing::ScopedEnv env;
};

TEST(SessionEnvironmentRows, StartUpCommandsGetTheToolsTheWorktreePinsAfterItsConfigIsTrusted) {
  ToolMachine machine;  // before the application's threads start
  Wired f;
  f.serve_local_domains();
  project_config::ProjectConfig config;
  config.web_app = true;
  config.commands = {{"web", "echo \"py=$PYENV_VERSION path=$PATH\"; exec sleep 30", "startup", false}};
  ASSERT_TRUE(projects::save_config_to_branch(f.app.repo().path(), config, "config", {}, {}).has_value());
  auto db = *f.app.state().db().get();
  const auto id = add_session(f, "70015000-0003", "feat-tools");
  const auto worktree = f.app.env().home_dir() / "w" / ids::short_sid_for(id);
  ToolMachine::write(worktree / ".python-version", "3.12.1\n");
  ToolMachine::write(worktree / ".envrc", "export A=1\n");
  ASSERT_EQ(f.call("allocate_project_domains", R"({"project_id":)" + json_string(f.app.project_id()) + "}"), "null");

  // Refused without consent: not even the trust runs.
  EXPECT_NE(f.call("start_session_domain", R"({"session_id":")" + id + "\"}").find("allow_environment_commands"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(machine.dir / "direnv.calls"));

  ASSERT_TRUE(session_registry::allow_project_code_for_created_project(db, f.app.project_id()).has_value());
  EXPECT_EQ(f.call("start_session_domain", R"({"session_id":")" + id + "\"}"), f.site("feat-tools.project"));
  const auto logs = logs_once_holding(f, id, "py=");
  EXPECT_NE(logs.find("py=3.12.1 path=" + (machine.dir / "pyenv/versions/3.12.1/bin").string() + ":" +
                      (machine.dir / "bin").string()),
            std::string::npos)
      << logs;
  std::ifstream calls(machine.dir / "direnv.calls");
  std::string line;
  EXPECT_TRUE(std::getline(calls, line));
  EXPECT_EQ(line, "allow " + (worktree / ".envrc").string());
  EXPECT_EQ(f.call("stop_session_domain", R"({"session_id":")" + id + "\"}"), "null");
}

}  // namespace
}  // namespace quaverlin::application

namespace quaverlin::application {
namespace {

TEST(SessionEnvironmentRows, TheProjectsMcpServersAreWrittenAgainWhenASessionDomainStartsOrStops) {
  Wired f;
  f.serve_local_domains();
  project_config::ProjectConfig config;
  config.web_app = true;
  config.commands = {{"web", "exec sleep 30", "startup", false}};
  ASSERT_TRUE(projects::save_config_to_branch(f.app.repo().path(), config, "config", {}, {}).has_value());
  auto db = *f.app.state().db().get();
  ASSERT_TRUE(session_registry::allow_project_code_for_created_project(db, f.app.project_id()).has_value());
  const auto id = add_session(f, "3c90000a-0004", "feat-mcp");
  const std::string project = json_string(f.app.project_id());
  ASSERT_TRUE(f.call("add_custom_mcp_server", R"({"name":"Api","transport_type":"stdio","command":"api-server",)"
                                              R"("env_vars":[{"name":"URL","value":"${SESSION_URL}/api","isSecret":false}],)"
                                              R"("project_id":)" + project + "}")
                  .starts_with("{"));
  // Claude Code in the session's worktree reads the server from the
  // project folder's entry of its user file; the session's own address comes
  // from the agent terminal's environment there.
  const auto claude_json = agent_configs::claude_user_config_path().value();
  const auto worktree = std::filesystem::weakly_canonical(f.app.repo().path());
  auto url = [&] {
    auto doc = json::parse([&] {
      std::ifstream in(claude_json);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }());
    const auto* value = doc ? doc->find("projects") : nullptr;
    value = value ? value->find(worktree.string()) : nullptr;
    value = value ? value->find("mcpServers") : nullptr;
    value = value ? value->find("quaverlin-custom-api") : nullptr;
    value = value ? value->find("env") : nullptr;
    value = value ? value->find("URL") : nullptr;
    return value ? value->as_string() : std::string("(none)");
  };
  ASSERT_EQ(f.call("allocate_project_domains", R"({"project_id":)" + project + "}"), "null");
  EXPECT_EQ(url(), "${SESSION_URL:-}/api");

  auto events = f.app.state().events().bus().subscribe();
  auto env_events = [&] {
    std::vector<std::string> seen;
    for (auto got = events.try_recv(); got.is_event(); got = events.try_recv()) {
      if (got.event().event == "project:env_changed" || got.event().event == "mcp_servers:changed") {
        seen.push_back(got.event().event + " " + got.event().payload);
      }
    }
    return seen;
  };
  EXPECT_EQ(f.call("start_session_domain", R"({"session_id":")" + id + "\"}"), f.site("feat-mcp.project"));
  EXPECT_EQ(url(), "${SESSION_URL:-}/api") << "no session's address in the project's entry";
  const std::vector<std::string> resynced = {"project:env_changed " + project,
                                             R"(mcp_servers:changed {"project_id":)" + project + "}"};
  EXPECT_EQ(env_events(), resynced);
  EXPECT_EQ(f.call("stop_session_domain", R"({"session_id":")" + id + "\"}"), "null");
  EXPECT_EQ(env_events(), resynced);
}

}  // namespace
}  // namespace quaverlin::application

namespace quaverlin::application {
namespace {

TEST(EnvironmentRows, ProjectToolsAreTheInstalledManagersWithTheProjectsConfiguration) {
  // mise and asdf installed (stand-ins on a PATH of the test's own).
  quaverlin::testing::TempDir bin;
  for (const char* name : {"mise", "asdf"}) {
    ToolMachine::write(bin / name, "#!/bin/sh\nexit 0\n");
    ::chmod((bin / name).c_str(), 0755);
  }
  quaverlin::testing::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  path.set("HOME", bin.path().string());
  Wired f;
  const std::string mise = (bin / "mise").string();
  const std::string asdf = (bin / "asdf").string();
  f.app.repo().commit_file(".tool-versions", "nodejs 20.11.1\n", "pin node");

  // The project's working folder: ".tool-versions" is mise's (the first installed manager claiming it).
  EXPECT_EQ(f.call("detect_project_tools", R"({"project_id":)" + json_string(f.app.project_id()) + "}"),
            R"([{"manager":"Mise","executable_path":")" + mise +
                R"(","has_project_config":true,"requires_trust":true},{"manager":"Asdf","executable_path":")" + asdf +
                R"(","has_project_config":false,"requires_trust":false}])");

  // A bare repository: the files at the top of HEAD's tree ("mise.toml"
  // there; one further down is not looked at).
  auto work = quaverlin::testing::RepoBuilder::init(bin / "work");
  work.commit_file("mise.toml", "[tools]\n", "mise");
  work.commit_file("api/.tool-versions", "python 3.12.1\n", "asdf");
  auto cloned = platform::run_process(
      {.program = "git", .args = {"clone", "-q", "--bare", "--", (bin / "work").string(), (bin / "bare.git").string()}});
  ASSERT_TRUE(cloned && cloned->success());
  auto db = *f.app.state().db().get();
  auto project = db::insert_project_row(db, db::CreateProject{"bare", (bin / "bare.git").string()});
  ASSERT_TRUE(project.has_value());
  EXPECT_EQ(f.call("detect_project_tools", R"({"project_id":")" + project->id + "\"}"),
            R"([{"manager":"Mise","executable_path":")" + mise +
                R"(","has_project_config":true,"requires_trust":true},{"manager":"Asdf","executable_path":")" + asdf +
                R"(","has_project_config":false,"requires_trust":false}])");
  EXPECT_EQ(f.call("detect_project_tools", R"({"project_id":"nope"})"), "error: Not found: Project not found: nope");

  // A file over the bound is never read whole (a blob that packs small can
  // inflate to gigabytes), and configures nothing.
  work.commit_file("mise.toml", "[tools]\n" + std::string(3 << 20, '\n'), "padded");
  auto padded = platform::run_process({.program = "git",
                                       .args = {"clone", "-q", "--bare", "--", (bin / "work").string(),
                                                (bin / "padded.git").string()}});
  ASSERT_TRUE(padded && padded->success());
  project = db::insert_project_row(db, db::CreateProject{"padded", (bin / "padded.git").string()});
  ASSERT_TRUE(project.has_value());
  EXPECT_EQ(f.call("detect_project_tools", R"({"project_id":")" + project->id + "\"}"),
            R"([{"manager":"Mise","executable_path":")" + mise +
                R"(","has_project_config":false,"requires_trust":true},{"manager":"Asdf","executable_path":")" + asdf +
                R"(","has_project_config":false,"requires_trust":false}])");
}

}  // namespace
}  // namespace quaverlin::application

namespace quaverlin::application {
namespace {

// A program that took the session's port since it was handed out would
// receive the session's address: the start says so instead of starting.
TEST(SessionEnvironmentRows, AStartWhosePortAnotherProgramListensOnFailsAndRoutesNothing) {
  Wired f;
  project_config::ProjectConfig config;
  config.web_app = true;
  config.commands = {{"web", "exec sleep 30", "startup", false}};
  ASSERT_TRUE(projects::save_config_to_branch(f.app.repo().path(), config, "config", {}, {}).has_value());
  ASSERT_TRUE(session_registry::allow_project_code_for_created_project(*f.app.state().db().get(), f.app.project_id())
                  .has_value());
  f.serve_local_domains();
  const auto id = add_session(f, "5e55104e-0201", "feat-port");
  ASSERT_EQ(f.call("allocate_project_domains", R"({"project_id":)" + json_string(f.app.project_id()) + "}"), "null");
  const auto port = quaverlin::testing::free_port();
  f.app.state().sessions()->update_session(id, [&](db::SessionRecord& r) { r.assigned_port = port; });
  auto foreign = boost::asio::ip::tcp::acceptor(f.app.state().runtime().io(),
                                                boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));

  EXPECT_EQ(f.call("start_session_domain", R"({"session_id":")" + id + "\"}"),
            "error: Port " + std::to_string(port) + " of session " + id +
                " is in use by another program: stop that program, then start the session's start-up commands "
                "again");
  EXPECT_EQ(f.call("list_domain_routes"), "[]");
  EXPECT_TRUE(f.app.state().processes()->running_commands(id).empty());
  EXPECT_EQ(f.call("is_session_domain_active", R"({"session_id":")" + id + "\"}"), "false");

  foreign.close();
  EXPECT_EQ(f.call("start_session_domain", R"({"session_id":")" + id + "\"}"),
            f.site("feat-port.project"));
  EXPECT_EQ(f.call("stop_session_domain", R"({"session_id":")" + id + "\"}"), "null");
}

// Without a running proxy the session's address refuses connections: the
// start says so instead of answering it.
TEST(SessionEnvironmentRows, AStartWhileLocalDomainsAreNotRunningSaysSo) {
  Wired f;
  project_config::ProjectConfig config;
  config.web_app = true;
  ASSERT_TRUE(projects::save_config_to_branch(f.app.repo().path(), config, "config", {}, {}).has_value());
  // Nothing serves here, so the proxy's first port (443, which a URL does
  // not show) is what the URL names.
  f.free_ports.set("QUAVERLIN_PROXY_PORT", std::nullopt);
  start_local_domain_system(f.app.state());  // not set up on this machine: nothing serves
  const auto id = add_session(f, "5e55104e-0301", "feat-off");
  ASSERT_EQ(f.call("allocate_project_domains", R"({"project_id":)" + json_string(f.app.project_id()) + "}"), "null");
  const auto port = *f.app.state().sessions()->get_session_state(id)->assigned_port;
  EXPECT_EQ(f.call("start_session_domain", R"({"session_id":")" + id + "\"}"),
            "error: The session's environment started on port " + std::to_string(port) +
                ", but local domains are not running, so https://feat-off.project.zorv does not answer yet: set "
                "up local domains to reach it");
  EXPECT_EQ(f.call("stop_session_domain", R"({"session_id":")" + id + "\"}"), "null");
}

// Two sessions whose branches end alike get distinct names, and each stop
// removes its own route only.
TEST(SessionEnvironmentRows, BranchesThatEndAlikeGetDistinctNamesAndEachStopRemovesOnlyItsOwnRoute) {
  Wired f;
  project_config::ProjectConfig config;
  config.web_app = true;
  ASSERT_TRUE(projects::save_config_to_branch(f.app.repo().path(), config, "config", {}, {}).has_value());
  f.serve_local_domains();
  const auto first = add_session(f, "5e55104e-0101", "a/login");
  const auto second = add_session(f, "5e55104e-0102", "b/login");
  ASSERT_EQ(f.call("allocate_project_domains", R"({"project_id":)" + json_string(f.app.project_id()) + "}"), "null");
  auto sessions = f.app.state().sessions();
  const auto a = sessions->get_session_state(first);
  const auto b = sessions->get_session_state(second);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->subdomain && b->subdomain);
  // Which of the two keeps the plain name depends on the order they are
  // given names in; the other gets a suffix.
  EXPECT_EQ(std::set<std::string>({*a->subdomain, *b->subdomain}),
            std::set<std::string>({"login.project", "login-2.project"}));
  auto route = [](const db::SessionRecord& s) {
    return R"({"subdomain":")" + *s.subdomain + R"(","target_host":"127.0.0.1","target_port":)" +
           std::to_string(*s.assigned_port) + "}";
  };
  auto start = [&](const std::string& id) { return f.call("start_session_domain", R"({"session_id":")" + id + "\"}"); };
  EXPECT_EQ(start(first), f.site(*a->subdomain));
  EXPECT_EQ(start(second), f.site(*b->subdomain));
  const bool a_first = *a->subdomain < *b->subdomain;
  EXPECT_EQ(f.call("list_domain_routes"), "[" + (a_first ? route(*a) + "," + route(*b) : route(*b) + "," + route(*a)) + "]");
  EXPECT_EQ(f.call("stop_session_domain", R"({"session_id":")" + second + "\"}"), "null");
  EXPECT_EQ(f.call("list_domain_routes"), "[" + route(*a) + "]");
  EXPECT_EQ(f.call("is_session_domain_active", R"({"session_id":")" + first + "\"}"), "true");
  EXPECT_EQ(f.call("stop_session_domain", R"({"session_id":")" + first + "\"}"), "null");
  EXPECT_EQ(f.call("list_domain_routes"), "[]");
}

}  // namespace
}  // namespace quaverlin::application

namespace quaverlin::application {
namespace {

// Init commands run with the tools the worktree pins, as its start-up
// commands do: an "npm install" finds the node the project asks for.
TEST(SessionEnvironmentRows, InitCommandsGetTheToolsTheWorktreePins) {
  ToolMachine machine;  // before the application's threads start
  Wired f;
  project_config::ProjectConfig config;
  config.commands = {{"setup", "echo \"py=$PYENV_VERSION path=$PATH\" > init-env.txt", "init", false}};
  ASSERT_TRUE(projects::save_config_to_branch(f.app.repo().path(), config, "config", {}, {}).has_value());
  auto db = *f.app.state().db().get();
  ASSERT_TRUE(session_registry::allow_project_code_for_created_project(db, f.app.project_id()).has_value());
  const auto id = add_session(f, "70015000-0004", "feat-init-tools");
  const auto worktree = f.app.env().home_dir() / "w" / ids::short_sid_for(id);
  ToolMachine::write(worktree / ".python-version", "3.12.1\n");

  EXPECT_EQ(f.call("retry_init_commands", R"({"session_id":")" + id + "\"}"), "null");
  std::string written;
  for (int i = 0; i < 500 && written.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(worktree / "init-env.txt");
    std::getline(in, written);
  }
  EXPECT_EQ(written, "py=3.12.1 path=" + (machine.dir / "pyenv/versions/3.12.1/bin").string() + ":" +
                         (machine.dir / "bin").string() + ":/usr/bin:/bin");
}

}  // namespace
}  // namespace quaverlin::application

namespace quaverlin::application {
namespace {

// The stop's answer comes once the command has ended, its last words (said
// as it ends) are in its log file, and the session's row says the domain is
// off: its other work runs while the command ends, never past the answer.
// A session whose "web" command, allowed to run, says "bye" `linger` after
// SIGTERM before it ends.
std::string session_whose_command_lingers(Wired& f, const std::string& linger, const std::string& id,
                                          const std::string& branch) {
  project_config::ProjectConfig config;
  config.commands = {
      {"web", "trap 'sleep " + linger + "; echo bye; exit 0' TERM; echo up; while :; do sleep 0.05; done", "startup",
       false}};
  EXPECT_TRUE(projects::save_config_to_branch(f.app.repo().path(), config, "config", {}, {}).has_value());
  auto db = *f.app.state().db().get();
  EXPECT_TRUE(session_registry::allow_project_code_for_created_project(db, f.app.project_id()).has_value());
  return add_session(f, id, branch);
}

TEST(SessionEnvironmentRows, AStopAnswersOnceTheCommandHasEndedAndTheDomainIsStoredOff) {
  Wired f;
  const auto id = session_whose_command_lingers(f, "0.3", "5e55104e-0401", "feat-stop");
  auto db = *f.app.state().db().get();
  const auto worktree = f.app.env().home_dir() / "w" / ids::short_sid_for(id);
  ASSERT_EQ(f.call("start_session_domain", R"({"session_id":")" + id + "\"}"), "\"\"");
  EXPECT_NE(logs_once_holding(f, id, "\"up\"").find("\"up\""), std::string::npos);
  const pid_t group = f.app.state().processes()->process_group(id, "web");
  ASSERT_GT(group, 0);

  EXPECT_EQ(f.call("stop_session_domain", R"({"session_id":")" + id + "\"}"), "null");
  EXPECT_NE(::kill(group, 0), 0);  // ended and reaped
  std::ifstream log(worktree / ".zorv" / "logs" / "web.log");
  const std::string written{std::istreambuf_iterator<char>(log), {}};
  EXPECT_NE(written.find("] [stdout] bye\n"), std::string::npos) << written;
  auto row = db.pool->fetch_optional("SELECT domain_active AS v FROM sessions_v2 WHERE id = ?", {id},
                                     [](db::Row& r) { return r.int64("v"); });
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, 0);
  EXPECT_EQ(f.call("is_session_domain_active", R"({"session_id":")" + id + "\"}"), "false");
}

}  // namespace
}  // namespace quaverlin::application

namespace quaverlin::application {
namespace {

using quaverlin::testing::descriptors_naming;

// The stopped command's records (its log file, the pipes of its output) are
// closed once the answer is on its way and the command's reader thread is
// done with them, and the answer waits for neither: not on the web remote's
// route, which leaves the closing for after the answer, nor on the UI's,
// which runs it in the body. The reader is held here as it logs the end (as
// a busy machine may hold it), so the records stay open until it leaves.
TEST(SessionEnvironmentRows, AStopClosesTheEndedCommandsLogAndPipesOnceItsAnswerIsOnItsWay) {
  Wired f;
  const struct {
    const char* route;
    bool after_answer;
    const char* id;
    const char* branch;
  } cases[] = {{"web remote", true, "5e55104e-0403", "feat-fds"}, {"UI", false, "5e55104e-0404", "feat-fds-ui"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const auto id = session_whose_command_lingers(f, "0", c.id, c.branch);
    const auto log_file = std::filesystem::canonical(f.app.env().home_dir() / "w" / ids::short_sid_for(id)).string() +
                          "/.zorv/logs/web.log";
    ASSERT_EQ(f.call("start_session_domain", R"({"session_id":")" + id + "\"}"), "\"\"");
    EXPECT_NE(logs_once_holding(f, id, "\"up\"").find("\"up\""), std::string::npos);
    const pid_t group = f.app.state().processes()->process_group(id, "web");
    ASSERT_GT(group, 0);
    // The command's output goes into pipes whose other ends this program reads.
    std::set<std::string> targets{log_file};
    for (const char* stream : {"1", "2"}) {
      std::error_code ec;
      const auto pipe = std::filesystem::read_symlink("/proc/" + std::to_string(group) + "/fd/" + stream, ec);
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_TRUE(pipe.string().starts_with("pipe:")) << pipe;
      targets.insert(pipe.string());
    }
    ASSERT_EQ(descriptors_naming(targets), 3U);  // the log and both read ends

    quaverlin::testing::HeldLogMessage reader("quaverlin_lib::process", "Process web for session " + id + " exited");
    auto answered = std::async(std::launch::async, [&] {
      std::optional<commands::AfterAnswer> after_reply;
      if (c.after_answer) after_reply.emplace();
      auto answer = f.call("stop_session_domain", R"({"session_id":")" + id + "\"}");
      EXPECT_NE(::kill(group, 0), 0);  // ended and reaped before the answer
      EXPECT_EQ(descriptors_naming(targets), 3U);  // freed only after the answer
      return answer;
    });
    const quaverlin::testing::HeldLogMessage::Releasing release_on_the_way_out(reader);
    const bool on_time = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(on_time) << "the stop waited for its reader";
    if (on_time) {
      EXPECT_EQ(descriptors_naming(targets), 3U);  // the reader may still use them
    }
    reader.release();
    EXPECT_EQ(answered.get(), "null");
    std::size_t open = descriptors_naming(targets);
    for (int i = 0; i < 250 && open != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      open = descriptors_naming(targets);
    }
    EXPECT_EQ(open, 0U);  // closed as the reader left
  }
}

// A start asked while a stop still waits for its command to end (the row
// already says off, as another client hears) waits for that end: the old
// run is gone once the start answers, and its last words stay out of the
// new run's log.
TEST(SessionEnvironmentRows, AStartAskedDuringAStopWaitsForTheStoppedCommandToEnd) {
  Wired f;
  const auto id = session_whose_command_lingers(f, "1", "5e55104e-0402", "feat-restart");
  auto db = *f.app.state().db().get();
  const auto worktree = f.app.env().home_dir() / "w" / ids::short_sid_for(id);
  const std::string args = R"({"session_id":")" + id + "\"}";
  ASSERT_EQ(f.call("start_session_domain", args), "\"\"");
  EXPECT_NE(logs_once_holding(f, id, "\"up\"").find("\"up\""), std::string::npos);
  const pid_t group = f.app.state().processes()->process_group(id, "web");
  ASSERT_GT(group, 0);
  auto stored_active = [&] {
    auto row = db.pool->fetch_optional("SELECT domain_active AS v FROM sessions_v2 WHERE id = ?", {id},
                                       [](db::Row& r) { return r.int64("v"); });
    return row && *row ? **row : -1;
  };
  ASSERT_EQ(stored_active(), 1);

  std::string stopped;
  std::thread stopper([&] { stopped = f.call("stop_session_domain", args); });
  while (stored_active() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(f.call("start_session_domain", args), "\"\"");
  EXPECT_NE(::kill(group, 0), 0);  // the stopped run ended (and was reaped) first
  stopper.join();
  EXPECT_EQ(stopped, "null");
  const pid_t again = f.app.state().processes()->process_group(id, "web");
  EXPECT_GT(again, 0);
  EXPECT_NE(again, group);
  std::ifstream log(worktree / ".zorv" / "logs" / "web.log");
  const std::string written{std::istreambuf_iterator<char>(log), {}};
  EXPECT_EQ(written.find("bye"), std::string::npos) << written;
  EXPECT_EQ(f.call("stop_session_domain", args), "null");
}

}  // namespace
}  // namespace quaverlin::application
