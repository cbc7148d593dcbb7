// The rows that explain what holds the resolver's port and stop a service
// holding it, against a real process holding a loopback UDP port.

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "application/command_table.hpp"
#include "application/application_wiring.hpp"
#include "application/environment_wiring.hpp"
#include "commands/command_table.hpp"
#include "domains/dns_server.hpp"
#include "domains/domain_system.hpp"
#include "environment_commands/dns_conflict.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/child_process.hpp"
#include "port_guard/port_guard.hpp"
#include "records/record.hpp"
#include "support/io_thread.hpp"
#include "support/scoped_env.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::application {
namespace {

struct UdpHolder {
  UdpHolder() {
    platform::ProcessSpec spec;
    spec.program = "python3";
    spec.args = {"-c",
                 "import socket,time\n"
                 "s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1',0))\n"
                 "print(s.getsockname()[1], flush=True); time.sleep(30)"};
    auto spawned = platform::ChildProcess::spawn(
        spec, platform::ChildStdio{platform::Stdio::null(), platform::Stdio::pipe(), platform::Stdio::inherit()});
    if (!spawned) throw std::runtime_error(spawned.error().display());
    child.emplace(std::move(*spawned));
    std::string line;
    char c = 0;
    while (::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    port = static_cast<std::uint16_t>(std::stoi(line));
  }
  std::optional<platform::ChildProcess> child;
  std::uint16_t port = 0;
};

TEST(DnsConflictRows, NameTheProgramHoldingTheResolversPortButNeverThisOne) {
  UdpHolder holder;
  auto report = environment_commands::diagnose_dns_conflict(holder.port);
  ASSERT_TRUE(report);
  EXPECT_EQ(records::to_json(*report), "{\"port\":" + std::to_string(holder.port) + ",\"pid\":" +
                                           std::to_string(holder.child->pid()) +
                                           ",\"holder_class\":\"application\",\"display_name\":\"python3\","
                                           "\"service_name\":null,\"is_quaverlin\":false}");

  // The application's own resolver on its port is no conflict.
  quaverlin::testing::IoThread io;
  domains::DnsServer own;
  ASSERT_TRUE(own.start(io.io(), 0).has_value());
  EXPECT_EQ(environment_commands::diagnose_dns_conflict(own.port()), std::nullopt);
  own.stop();
}

TEST(DnsConflictRows, TheRowsLookAtTheResolversPortAndRefuseOddServiceNames) {
  quaverlin::testing::AppFixture app;
  auto call = [&](std::string_view command, const std::string& params) {
    auto answer = application::application_command_table()->dispatch_web_remote(app.state(), command,
                                                                                *json::parse(params));
    return answer ? json::to_string(*answer) : "error: " + answer.error();
  };
  const auto expected = port_guard::diagnose_port_conflict(domains::default_dns_port, port_guard::Protocol::udp);
  EXPECT_EQ(call("diagnose_dns_conflict", "{}"), expected ? records::to_json(*expected) : "null");
  // Stopping a service and setting up the machine ask for the administrator
  // on the desktop's screen: a browser may start neither.
  struct Refused {
    const char* command;
    const char* params;
  };
  for (const auto& [command, params] : {Refused{"stop_conflicting_service", R"({"service_name":"dnsmasq; reboot"})"},
                                        Refused{"setup_domain_system", "{}"}}) {
    EXPECT_EQ(call(command, params), "error: Not available in web remote mode") << command;
  }
}

// The set-up runs from the desktop window: on a machine where it cannot ask
// for the administrator it changes nothing, starts the resolver and proxy,
// and answers the status with the commands to run as root.
TEST(DnsConflictRows, TheDomainSetUpRunsFromTheDesktopWindow) {
  quaverlin::testing::ScopedEnv env("DISPLAY", std::nullopt);
  env.set("WAYLAND_DISPLAY", std::nullopt);
  env.set("QUAVERLIN_DNS_PORT", "0");
  env.set("QUAVERLIN_PROXY_PORT", "0");
  quaverlin::testing::AppFixture app;
  app.state().publish_data_dir(app.env().data_dir());
  install_application_slots(app.state(), app.env().data_dir());
  start_local_domain_system(app.state());
  const auto answer = application::application_command_table()->invoke(
      app.state(), "setup_domain_system", commands::InvokePayload(json::Value(json::Object{})));
  if (auto domains = app.state().domains()) domains->stop();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok) << answer->json;
  const auto status = json::parse(answer->json);
  ASSERT_TRUE(status && status->is_object()) << answer->json;
  const auto* running = status->find("dns_server_running");
  EXPECT_TRUE(running != nullptr && *running == json::Value(true)) << answer->json;
  const auto* steps = status->find("manual_steps");
  ASSERT_TRUE(steps != nullptr && steps->is_string()) << answer->json;
  EXPECT_NE(steps->as_string().find("update-ca-certificates"), std::string::npos) << answer->json;
}

}  // namespace
}  // namespace quaverlin::application
