// What a session runs ends with the session: deleting or closing it, or
// deleting its project, ends its terminals, its environment's servers (and
// the workers they fork) and its local name; a refused deletion ends nothing.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "application/application_wiring.hpp"
#include "domains/domain_system.hpp"
#include "environments/process_manager.hpp"
#include "platform/process.hpp"
#include "projects/config_branch.hpp"
#include "session_commands/session_remote_fixture.hpp"
#include "session_registry/code_consent.hpp"
#include "support/loopback_ports.hpp"
#include "support/scoped_env.hpp"
#include "terminal/pty_manager.hpp"

namespace quaverlin::application {
namespace {

using session_commands::testing::result_of;
using session_commands::testing::SessionRemote;
using session_commands::testing::text;
using web_remote::json_string;

std::string bytes(std::string_view input) {
  std::string out = "[";
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(static_cast<unsigned char>(input[i]));
  }
  return out + "]";
}

// A web-app project whose start-up command is a dev server that forks its
// worker: the shell stays the command's leader, the worker serves the port.
struct Lifecycle : SessionRemote {
  Lifecycle() {
    auto sessions = manager;
    install_application_slots(state(), remote.app.env().data_dir());
    state().publish_sessions(sessions);
    domain_system = std::make_shared<domains::DomainSystem>(state().runtime().io(), remote.app.env().data_dir(),
                                                      domains::DomainPorts{.dns = 0, .proxy = {0}});
    state().publish_domains(domain_system);
    {
      // Local domains serve (no display: the set-up asks for no elevation).
      quaverlin::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
      no_display.set("WAYLAND_DISPLAY", std::nullopt);
      if (!domain_system->setup(false)) throw std::runtime_error("local domains not set up");
    }
    project_config::ProjectConfig config;
    config.web_app = true;
    config.commands = {{"web",
                        "echo \"site of $SESSION_URL\" > index.html; "
                        "python3 -m http.server \"$PORT\" --bind 127.0.0.1 & wait",
                        "startup", false}};
    if (!projects::save_config_to_branch(bare, config, "config", {}, {})) throw std::runtime_error("config not saved");
    auto db = state().db().get();
    if (!db || !session_registry::allow_project_code_for_created_project(*db, project_id)) {
      throw std::runtime_error("consent not stored");
    }
  }
  ~Lifecycle() {
    if (auto terminals = state().terminals()) terminals->shutdown_all();
    if (auto processes = state().processes()) processes->stop_all();
  }

  // A new session serving on `port`, with its agent and a shell running.
  std::string serving_session(std::uint16_t port) {
    const auto created = run(create_step()).as_array();
    const std::string id = result_of(created.at(1)).find("id")->as_string();
    manager->update_session(id, [&](db::SessionRecord& r) { r.assigned_port = port; });
    const auto worktree = worktree_of(id).string();
    auto started = run(spawn(id, worktree) + "," + spawn(id + "::shell:1", worktree) + "," +
                       request("start_session_domain", R"({"session_id":)" + json_string(id) + "}"))
                       .as_array();
    for (std::size_t i = 1; i < started.size(); ++i) EXPECT_EQ(started[i].find("error"), nullptr) << text(started[i]);
    EXPECT_TRUE(quaverlin::testing::wait_for_port(port));
    return id;
  }

  static std::string spawn(const std::string& terminal, const std::string& cwd) {
    return request("pty_spawn", R"({"session_id":)" + json_string(terminal) +
                                    R"(,"command":"/bin/cat","args":[],"cwd":)" + json_string(cwd) +
                                    R"(,"cols":80,"rows":24})");
  }
  std::string call(const std::string& command, const std::string& params) {
    auto replies = run(request(command, params)).as_array();
    if (replies.size() != 2) return "(no answer)";
    const auto* error = replies[1].find("error");
    return error != nullptr ? "error: " + error->as_string() : text(result_of(replies[1]));
  }
  std::string subdomain_of(const std::string& id) const {
    auto record = manager->get_session_state(id);
    return record && record->subdomain ? *record->subdomain : "";
  }
  bool routed(const std::string& subdomain) const { return domain_system->dns().routes().routed(subdomain); }
  bool runs_anything(const std::string& id) {
    return state().terminals()->contains(id) || state().terminals()->contains(id + "::shell:1") ||
           !state().processes()->running_commands(id).empty();
  }

  static std::string page(std::uint16_t port) {
    auto out = platform::run_process({.program = "curl",
                                      .args = {"-sS", "--max-time", "10",
                                               "http://127.0.0.1:" + std::to_string(port) + "/index.html"}});
    return out ? out->stdout_text + out->stderr_text : "(curl did not run)";
  }

  std::shared_ptr<domains::DomainSystem> domain_system;
};

// Deleting (then deleting for good) or closing a session ends its agent, its
// shell, its server with the worker it forked and its name; the next session
// given the same port reaches its own server.
TEST(SessionLifecycle, DeletingOrClosingASessionEndsEverythingItRuns) {
  for (const std::string command : {"delete_session", "close_session"}) {
    SCOPED_TRACE(command);
    Lifecycle fx;
    const auto port = quaverlin::testing::free_port();
    const std::string first = fx.serving_session(port);
    const std::string name = fx.subdomain_of(first);
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(fx.routed(name));

    const std::string params = command == "delete_session"
                                   ? R"({"session_id":)" + json_string(first) + R"(,"delete_remote_branch":false})"
                                   : R"({"session_id":)" + json_string(first) + "}";
    ASSERT_EQ(fx.call(command, params), command == "delete_session" ? R"({"warnings":[]})" : "null");
    EXPECT_FALSE(fx.runs_anything(first));
    EXPECT_FALSE(fx.routed(name));
    if (command == "delete_session") {
      ASSERT_EQ(fx.call("permanently_delete_session",
                        R"({"session_id":)" + json_string(first) + R"(,"delete_remote_branch":false})"),
                R"({"warnings":[]})");
    }

    const std::string second = fx.serving_session(port);
    EXPECT_EQ(Lifecycle::page(port), "site of https://" + fx.subdomain_of(second) + ".zorv:" +
                                         std::to_string(fx.domain_system->proxy()->port()) + "\n");
  }
}

// A deletion that is refused ends nothing: the terminal keeps its input.
TEST(SessionLifecycle, ARefusedDeleteLeavesTheTerminalRunning) {
  Lifecycle fx;
  // A terminal whose id names no session row, in a session's worktree.
  const auto created = fx.run(fx.create_step()).as_array();
  const std::string id = result_of(created.at(1)).find("id")->as_string();
  const std::string ghost = "ffffffff-0000-4000-8000-000000000001";
  auto spawned = fx.run(Lifecycle::spawn(ghost, fx.worktree_of(id).string())).as_array();
  ASSERT_EQ(spawned.at(1).find("error"), nullptr) << text(spawned.at(1));
  EXPECT_EQ(fx.call("delete_session", R"({"session_id":)" + json_string(ghost) + R"(,"delete_remote_branch":false})"),
            "error: Not found: Session not found: " + ghost);
  EXPECT_TRUE(fx.state().terminals()->contains(ghost));
  ASSERT_EQ(fx.call("pty_write", R"({"session_id":)" + json_string(ghost) + R"(,"data":)" + bytes("still-here\n") + "}"),
            "null");
  EXPECT_TRUE(SessionRemote::eventually(
      [&] { return fx.state().terminals()->get_live_scrollback(ghost).find("still-here") != std::string::npos; }));
}

// Deleting the project ends its sessions first (terminals, servers, names,
// registry entries); their worktrees go only with the project's files. A
// refused project deletion ends nothing.
TEST(SessionLifecycle, DeletingAProjectEndsItsSessionsUnlessRefused) {
  for (const std::string command : {"delete_project_with_cleanup", "delete_project"}) {
    SCOPED_TRACE(command);
    Lifecycle fx;
    const auto port = quaverlin::testing::free_port();
    const std::string id = fx.serving_session(port);
    const std::string name = fx.subdomain_of(id);
    const auto worktree = fx.worktree_of(id);
    const std::string params = command == "delete_project"
                                   ? R"({"id":)" + json_string(fx.project_id) + "}"
                                   : R"({"project_id":)" + json_string(fx.project_id) + R"(,"delete_files":true})";

    if (command == "delete_project_with_cleanup") {
      // Archives that would land inside the project's own folder: refused.
      auto config = fx.state().settings()->current();
      const auto clone_directory = config.repositories.clone_directory;
      config.repositories.clone_directory = (fx.bare / "inner").string();
      fx.state().publish_settings(config);
      EXPECT_NE(fx.call(command, params).find("error: "), std::string::npos);
      EXPECT_TRUE(fx.state().terminals()->contains(id));
      EXPECT_TRUE(fx.state().terminals()->contains(id + "::shell:1"));
      EXPECT_FALSE(fx.state().processes()->running_commands(id).empty());
      EXPECT_TRUE(fx.manager->get_session_state(id).has_value());
      config.repositories.clone_directory = clone_directory;
      fx.state().publish_settings(config);
    }

    ASSERT_EQ(fx.call(command, params), "null");
    EXPECT_FALSE(fx.runs_anything(id));
    EXPECT_FALSE(fx.routed(name));
    EXPECT_FALSE(fx.manager->get_session_state(id).has_value());
    EXPECT_EQ(std::filesystem::exists(worktree), command == "delete_project");
  }
}

}  // namespace
}  // namespace quaverlin::application
