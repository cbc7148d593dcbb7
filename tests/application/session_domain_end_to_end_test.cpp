// A session's site end to end through the command rows: its start-up
// command serves on the session's port, its name answers over UDP and TCP
// from the application's resolver and is reached over HTTPS through the
// reverse proxy with the local CA as the only trust anchor; after the stop
// the proxy has no route for it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application/command_table.hpp"
#include "application/application_wiring.hpp"
#include "db/environments.hpp"
#include "db/sessions.hpp"
#include "domains/dns_test_client.hpp"
#include "domains/domain_system.hpp"
#include "environments/process_manager.hpp"
#include "ids/short_sid.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"
#include "projects/config_branch.hpp"
#include "session_registry/code_consent.hpp"
#include "session_registry/session_manager.hpp"
#include "support/loopback_ports.hpp"
#include "support/scoped_env.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::application {
namespace {

using web_remote::json_string;

// Gives the address as text, so the bytes 127, 0, 0, 1 become 127.0.0.1. A missing message, any
// number of answers other than one, or data that is not four bytes long gives a fixed text, which
// a failed comparison then shows.
std::string a_answer(const std::optional<domains::DnsMessage>& message) {
  if (!message || message->answers.size() != 1 || message->answers[0].data.size() != 4) return "(no A record)";
  const auto& d = message->answers[0].data;
  return std::to_string(d[0]) + "." + std::to_string(d[1]) + "." + std::to_string(d[2]) + "." + std::to_string(d[3]);
}

TEST(SessionDomainEndToEnd, TheSessionsSiteIsServedByNameOverHttpsUntilItsDomainStops) {
  // No elevation prompt from the set-up: it prints its steps instead.
  quaverlin::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  no_display.set("WAYLAND_DISPLAY", std::nullopt);
  quaverlin::testing::AppFixture app;
  auto& state = app.state();
  state.publish_data_dir(app.env().data_dir());
  install_application_slots(state, app.env().data_dir());
  // Port 0 lets the system choose free ports for the resolver and the proxy, so the test needs no
  // privileges and meets no other server. The real ports are read back from the running system
  // below.
  auto system = std::make_shared<domains::DomainSystem>(state.runtime().io(), app.env().data_dir(),
                                                        domains::DomainPorts{.dns = 0, .proxy = {0}});
  state.publish_domains(system);
  ASSERT_TRUE(system->setup(false).has_value());
  // Returns the answer as JSON text, so a command without a result gives null and a string keeps
  // its quotes. A failure becomes text too, and the comparison that fails then shows its reason.
  auto call = [&](std::string_view command, const std::string& params) {
    auto answer = application::application_command_table()->dispatch_web_remote(state, command, *json::parse(params));
    return answer ? json::to_string(*answer) : "error: " + answer.error();
  };

  project_config::ProjectConfig config;
  config.web_app = true;
  // The page holds the SESSION_URL the command was given, so fetching it checks that variable as
  // well as the route. With exec the shell becomes the web server, leaving no shell between it and
  // whoever stops the command.
  config.commands = {{"web", "echo \"site of $SESSION_URL\" > index.html; exec python3 -m http.server $PORT --bind 127.0.0.1",
                      "startup", false}};
  ASSERT_TRUE(projects::save_config_to_branch(app.repo().path(), config, "config", {}, {}).has_value());
  auto db = *state.db().get();
  ASSERT_TRUE(session_registry::allow_project_code_for_created_project(db, app.project_id()).has_value());
  auto environment = db::insert_environment_row(db, db::CreateEnvironment{app.project_id(), "dev"});
  ASSERT_TRUE(environment.has_value());
  // The session record below names this agent configuration by its id. OR IGNORE keeps a row that
  // already has that id.
  ASSERT_TRUE(db::execute_write(db,
                                "INSERT OR IGNORE INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                "updated_at) VALUES ('claude', 'Claude', 'claude-code', 'claude', '2026', '2026')",
                                {})
                  .has_value());
  db::SessionRecord record;
  record.id = "e2e00000-0005";
  record.project_id = app.project_id();
  record.environment_id = environment->id;
  record.agent_config_id = "claude";
  record.agent_type = "claude-code";
  record.branch_name = "feat-x";
  record.created_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(db::insert_session_row(db, record).has_value());
  // The record goes into the database and into the session manager, where update_session finds it
  // by id further down.
  state.sessions()->put_session(record);
  // The session is inserted by hand and not created by a command, so its folder under w, named by
  // the short id, is made by hand too.
  std::filesystem::create_directories(app.env().home_dir() / "w" / ids::short_sid_for(record.id));
  ASSERT_EQ(call("allocate_project_domains", R"({"project_id":)" + json_string(app.project_id()) + "}"), "null");
  // A port free on this machine now, in place of the allocated one.
  const auto port = quaverlin::testing::free_port();
  // Set after the domains are allocated, so the allocation cannot replace it, and before the
  // start, which hands the port to the command as PORT.
  state.sessions()->update_session(record.id, [&](db::SessionRecord& r) { r.assigned_port = port; });

  const std::string proxy_port = std::to_string(system->proxy()->port());
  // The address names the port the proxy listens on.
  const std::string url = "https://feat-x.project.zorv:" + proxy_port;
  ASSERT_EQ(call("start_session_domain", R"({"session_id":")" + record.id + "\"}"), "\"" + url + "\"");
  // Python needs a moment before it listens; without this wait the first request could reach the
  // proxy while nothing answers behind it.
  ASSERT_TRUE(quaverlin::testing::wait_for_port(port));

  const auto query = domains::testing::make_query("feat-x.project.zorv", domains::dns_type_a);
  EXPECT_EQ(a_answer(domains::testing::ask_udp(system->dns().port(), query)), "127.0.0.1");
  // The TCP client takes a list of queries and returns a list of answers, so one query has to give
  // exactly one.
  const auto over_tcp = domains::testing::ask_tcp(system->dns().port(), {query});
  ASSERT_EQ(over_tcp.size(), 1U);
  EXPECT_EQ(a_answer(over_tcp[0]), "127.0.0.1");
  // A name outside the session's domains gets NXDOMAIN: the resolver answers for its own names and
  // does not look up others.
  const auto outside = domains::testing::ask_udp(system->dns().port(),
                                                 domains::testing::make_query("example.com", domains::dns_type_a));
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->rcode, domains::dns_rcode_nxdomain);

  auto curl = [&](const std::string& host = "feat-x.project.zorv") {
    auto out = platform::run_process(
        {.program = "curl",
         .args = {"-sS", "--max-time", "10", "--cacert", system->certificates()->ca_cert_path().string(), "--resolve",
                  host + ":" + proxy_port + ":127.0.0.1", "-w", " %{http_code}",
                  "https://" + host + ":" + proxy_port + "/index.html"}});
    return out ? out->stdout_text + out->stderr_text : "(curl did not run)";
  };
  // The line break is the one echo wrote at the end of the page; the space and 200 come from
  // curl's format.
  EXPECT_EQ(curl(), "site of " + url + "\n 200");
  // Names compare without case, as DNS names do.
  EXPECT_EQ(curl("FEAT-X.Project.ZORV"), "site of " + url + "\n 200");

  ASSERT_EQ(call("stop_session_domain", R"({"session_id":")" + record.id + "\"}"), "null");
  // The proxy still completes the TLS handshake and answers for the name, now with its own 404
  // text instead of the page.
  EXPECT_EQ(curl(), "No route configured for: feat-x.project.zorv 404");
  // Stopping the domain also ends the start-up command, so no web server is left holding the port.
  EXPECT_TRUE(state.processes()->running_commands(record.id).empty());
  // Stopped while the application, whose io it was built on, still exists.
  system->stop();
}

}  // namespace
}  // namespace quaverlin::application
