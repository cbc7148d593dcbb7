// The environment, session-log, domain and status rows of the application's
// command table, on the process manager and domain system the application
// installs.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application/application_wiring.hpp"
#include "application/environment_wiring.hpp"
#include "domains/domain_system.hpp"
#include "environments/process_manager.hpp"
#include "events/event_bus.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::application {
namespace {

using web_remote::json_string;

struct Wired {
  Wired() {
    app.state().publish_data_dir(app.env().data_dir());
    install_application_slots(app.state(), app.env().data_dir());
  }
  ~Wired() {
    if (auto domains = app.state().domains()) domains->stop();
  }
  // The answer of `command` as JSON text, or "error: <text>".
  std::string call(std::string_view command, const std::string& params = "{}") {
    auto answer = web_remote::application_command_table()->dispatch_web_remote(app.state(), command,
                                                                                *json::parse(params));
    return answer ? json::to_string(*answer) : "error: " + answer.error();
  }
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
  EXPECT_EQ(f.call("clear_session_logs", R"({"session_id":"s1"})"), "null");
  EXPECT_EQ(f.call("get_session_logs", R"({"session_id":"s1"})"), "[]");
  f.app.state().processes()->stop_all();
}

TEST(EnvironmentRows, DomainSystemRoutesCertificatesAndStatus) {
  Wired f;
  EXPECT_EQ(f.call("get_domain_status"), "error: Internal error: Certificate manager not initialized");
  start_local_domain_system(f.app.state());
  const auto status = f.call("get_domain_status");
  EXPECT_EQ(field(status, "ca_installed"), "true") << status;
  EXPECT_EQ(field(status, "dns_server_running"), "false");
  EXPECT_EQ(field(status, "sandbox_available"), "false");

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

TEST(EnvironmentRows, NetworkAndSandboxStatus) {
  Wired f;
  EXPECT_EQ(f.call("get_network_status"), "true");
  f.app.state().network_online().store(false);
  EXPECT_EQ(f.call("get_network_status", "null"), "false");
  // Sandboxed agent starts are refused until they run confined, and the status says so.
  EXPECT_EQ(f.call("get_sandbox_status"), R"({"available":false,"mechanism":"bubblewrap"})");
}

}  // namespace
}  // namespace quaverlin::application
