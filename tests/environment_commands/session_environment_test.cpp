// A session's environment start and stop on a real project (its
// configuration on the repository's configuration branch), the database and
// the process manager: what its start-up commands are given, the domain of a
// session made before its project was a web application, whether the
// environment reads as on, and the one instance of a shared command.

#include "environment_commands/session_environment.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "db/environments.hpp"
#include "db/sessions.hpp"
#include "domains/domain_system.hpp"
#include "environments/process_manager.hpp"
#include "ids/short_sid.hpp"
#include "platform/proc_stat.hpp"
#include "platform/unique_fd.hpp"
#include "projects/config_branch.hpp"
#include "sandbox/launch.hpp"
#include "session_registry/code_consent.hpp"
#include "session_registry/session_manager.hpp"
#include "support/idle_connection.hpp"
#include "support/scoped_env.hpp"
#include "terminal/terminal_id.hpp"
#include "terminal_commands/agent_sandbox.hpp"
#include "text/base64.hpp"

namespace quaverlin::environment_commands {
namespace {

class SessionEnvironmentStart : public ::testing::Test {
 protected:
  SessionEnvironmentStart() {
    // What this program was started with is not a session's: a PORT of its
    // own must not reach a command of a session without one.
    env.set("PORT", "4321");
    // No elevation prompt from the domain set-up: it prints its steps.
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    app = std::make_unique<testing::AppFixture>();
    auto& state = app->state();
    state.publish_data_dir(app->env().data_dir());
    state.publish_sessions(
        std::make_shared<session_registry::SessionManager>(app->env().data_dir(), state.shared_db()));
    environments::ProcessManagerOptions options;
    options.on_line = [this](const std::string& session_id, const environments::LogLine& line) {
      if (line.stream != "stdout") return;
      std::lock_guard lock(mutex);
      printed.try_emplace(session_id, line.line);
      printed_cv.notify_all();
    };
    state.publish_processes(std::make_shared<environments::ProcessManager>(std::move(options)));
  }
  ~SessionEnvironmentStart() override {
    if (auto domains = app->state().domains()) domains->stop();
  }

  // The project's configuration, by default with one start-up command that
  // prints the PORT it got, and the project's consent to run its commands.
  void configure(bool web_app, std::vector<project_config::ProjectConfigCommand> commands = {
                                   {"web", "printf 'PORT=%s\\n' \"${PORT-unset}\"", "startup", false}}) {
    project_config::ProjectConfig config;
    config.web_app = web_app;
    config.commands = std::move(commands);
    ASSERT_TRUE(projects::save_config_to_branch(app->repo().path(), config, "config", {}, {}).has_value());
    ASSERT_TRUE(session_registry::allow_project_code_for_created_project(db(), app->project_id()).has_value());
  }

  // The local domain system, set up and serving on ports of its own pick.
  void serve_local_domains() {
    auto system = std::make_shared<domains::DomainSystem>(app->state().runtime().io(), app->env().data_dir(),
                                                          domains::DomainPorts{.dns = 0, .proxy = {0}});
    app->state().publish_domains(system);
    ASSERT_TRUE(system->setup(false).has_value());
  }

  // A stored and registered session of the project's environment, with a
  // worktree folder, holding the domain fields given.
  void add_session(const std::string& id, const std::string& branch, std::optional<std::string> subdomain,
                   std::optional<std::int32_t> port) {
    auto environment = db::insert_environment_row(db(), db::CreateEnvironment{app->project_id(), "dev"});
    ASSERT_TRUE(environment.has_value());
    ASSERT_TRUE(db::execute_write(db(),
                                  "INSERT OR IGNORE INTO agent_configs (id, name, agent_type, executable_path, "
                                  "created_at, updated_at) VALUES ('claude', 'Claude', 'claude-code', 'claude', "
                                  "'2026', '2026')",
                                  {})
                    .has_value());
    db::SessionRecord record;
    record.id = id;
    record.project_id = app->project_id();
    record.environment_id = environment->id;
    record.agent_config_id = "claude";
    record.agent_type = "claude-code";
    record.branch_name = branch;
    record.subdomain = std::move(subdomain);
    record.assigned_port = port;
    record.created_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(db::insert_session_row(db(), record).has_value());
    app->state().sessions()->put_session(record);
    std::filesystem::create_directories(app->env().home_dir() / "w" / ids::short_sid_for(id));
  }

  // The line the session's command printed.
  std::string printed_by(const std::string& session_id) {
    std::unique_lock lock(mutex);
    printed_cv.wait_for(lock, std::chrono::seconds(30), [&] { return printed.contains(session_id); });
    return printed.contains(session_id) ? printed[session_id] : "(nothing printed)";
  }

  // The session's domain as its row holds it.
  using StoredDomain = std::pair<std::optional<std::string>, std::optional<std::int32_t>>;
  StoredDomain stored_domain(const std::string& id) {
    auto row = db().pool->fetch_optional(
        "SELECT subdomain, assigned_port FROM sessions_v2 WHERE id = ?", {id},
        [](db::Row& r) { return StoredDomain{r.optional_text("subdomain"), r.optional_int32("assigned_port")}; });
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : StoredDomain{};
  }

  db::DbHandle db() { return *app->state().db().get(); }

  testing::ScopedEnv env;
  std::mutex mutex;
  std::condition_variable printed_cv;
  std::map<std::string, std::string> printed;
  std::unique_ptr<testing::AppFixture> app;
};

// PORT is the session's own port whenever it has one, web application or
// not; a session without one gets no PORT at all (never "0").
TEST_F(SessionEnvironmentStart, StartUpCommandsGetTheSessionsPortOrNone) {
  configure(false);
  struct Case {
    std::string id;
    std::optional<std::int32_t> port;
    std::string printed;
  };
  const Case cases[] = {
      {"e1000000-0001", 20005, "PORT=20005"},
      {"e1000000-0002", std::nullopt, "PORT=unset"},
  };
  for (const auto& c : cases) {
    add_session(c.id, "feat-" + c.id.substr(9), std::nullopt, c.port);
    auto started = start_session_environment(app->state(), c.id, std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    EXPECT_EQ(*started, "");
    EXPECT_EQ(printed_by(c.id), c.printed);
  }
}

// A session made before its project became a web application (a teammate
// committed the setting) gets its domain and port at its first start: the
// name a new session would get, or the one its row already holds.
TEST_F(SessionEnvironmentStart, ASessionMadeBeforeTheWebApplicationGetsItsDomainAtItsFirstStart) {
  configure(true);
  serve_local_domains();
  struct Case {
    std::string id;
    std::optional<std::string> stored_subdomain;
    std::string subdomain;
  };
  const Case cases[] = {
      {"e2000000-0001", std::nullopt, "feat-late.project"},
      {"e2000000-0002", "kept.project", "kept.project"},
  };
  for (const auto& c : cases) {
    add_session(c.id, c.id == cases[0].id ? "feat-late" : "feat-old", c.stored_subdomain, std::nullopt);
    auto started = start_session_environment(app->state(), c.id, std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    EXPECT_EQ(*started,
              "https://" + c.subdomain + ".zorv:" + std::to_string(app->state().domains()->proxy()->port()));
    const auto session = app->state().sessions()->get_session_state(c.id);
    ASSERT_TRUE(session && session->assigned_port);
    EXPECT_EQ(session->subdomain, c.subdomain);
    EXPECT_GE(*session->assigned_port, db::kFirstSessionPort);
    EXPECT_LE(*session->assigned_port, db::kLastSessionPort);
    EXPECT_EQ(stored_domain(c.id), std::pair(session->subdomain, session->assigned_port));
    EXPECT_EQ(printed_by(c.id), "PORT=" + std::to_string(*session->assigned_port));
    ASSERT_TRUE(stop_session_environment(app->state(), c.id).has_value());
  }
}

// A sandboxed terminal's proxy token and port, as its variables hold them
// ("http://<token>:x@127.0.0.1:<port>").
struct ProxyUser {
  std::string token;
  std::uint16_t port = 0;
};
ProxyUser proxy_user(const terminal::PtyCommand& wrapped) {
  const auto found = wrapped.env.find("HTTP_PROXY");
  if (found == wrapped.env.end()) return {};
  const std::string& url = found->second;
  const auto start = url.find("//") + 2;
  const auto at = url.find(":x@", start);
  return {url.substr(start, at - start), static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)))};
}

// The status line the proxy answers CONNECT localhost:`to` with.
std::string connect_status(const ProxyUser& user, std::uint16_t to) {
  testing::IdleConnection tunnel("127.0.0.1", user.port);
  if (!tunnel.connected) return "(no proxy)";
  const bool sent = tunnel.send_text("CONNECT localhost:" + std::to_string(to) + " HTTP/1.1\r\nProxy-Authorization: Basic " +
                                     text::encode_base64(user.token + ":x") + "\r\n\r\n");
  if (!sent) return "(not sent)";
  const std::string reply = tunnel.read_until("\r\n");
  return reply.substr(0, reply.find("\r\n"));
}

// Sessions whose sandboxed agents run before their project becomes a web
// application: each session's agent and guest agent reach the port it is
// given then through the proxy, with the token they started with; no
// session reaches another's.
TEST_F(SessionEnvironmentStart, SandboxedAgentsReachTheirSessionsPortGivenAfterTheyStarted) {
  if (!sandbox::current_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  testing::ScopedEnv launcher("QUAVERLIN_SANDBOX_BIN", "/bin/true");
  configure(true);
  const std::string ids[] = {"e3000000-0001", "e3000000-0002"};
  const std::string terminals[] = {ids[0], ids[0] + "::guest:g1", ids[1]};
  std::map<std::string, ProxyUser> users;
  for (const auto& id : ids) add_session(id, "feat-" + id.substr(9), std::nullopt, std::nullopt);
  for (const auto& terminal_id : terminals) {
    const auto worktree = app->env().home_dir() / "w" / ids::short_sid_for(std::string(terminal::base_session_id(terminal_id)));
    terminal::PtyCommand command;
    command.program = "/bin/sh";
    command.cwd = worktree;
    auto wrapped = terminal_commands::wrap_in_sandbox(app->state(), terminal_id, "", worktree, command);
    ASSERT_TRUE(wrapped) << wrapped.error().display();
    users[terminal_id] = proxy_user(*wrapped);
    ASSERT_FALSE(users[terminal_id].token.empty());
  }

  ASSERT_TRUE(allocate_project_domains(app->state(), app->project_id()).has_value());
  // Nothing of this test listens on the ports (other tests, in processes of
  // their own, start servers on the same session ports): a port the policy
  // lets through is dialled, answered 200 or 502 as something listens there
  // or not; a port it refuses is answered 403 without a dial.
  std::map<std::string, std::uint16_t> ports;
  for (const auto& id : ids) {
    const auto session = app->state().sessions()->get_session_state(id);
    ASSERT_TRUE(session && session->assigned_port);
    ports[id] = static_cast<std::uint16_t>(*session->assigned_port);
  }
  for (const auto& terminal_id : terminals) {
    const std::string own(terminal::base_session_id(terminal_id));
    for (const auto& id : ids) {
      const std::string status = connect_status(users[terminal_id], ports[id]);
      if (id == own) {
        EXPECT_TRUE(status == "HTTP/1.1 200 Connection Established" || status == "HTTP/1.1 502 Bad Gateway")
            << terminal_id << " to the port of " << id << ": " << status;
      } else {
        EXPECT_EQ(status, "HTTP/1.1 403 Forbidden") << terminal_id << " to the port of " << id;
      }
    }
  }
  for (const auto& terminal_id : terminals) terminal_commands::unregister_sandbox_session(terminal_id);
}

// Whether a process of the group is still alive (a zombie has ended).
bool group_alive(pid_t group) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read: its stat is then gone.
    platform::ProcStat stat;
    if (platform::read_proc_stat_of(std::stoi(name), stat) && stat.group == group && !stat.process_ended()) return true;
  }
  return false;
}

// Waits a bounded while for every process of the group to end.
bool group_ends(pid_t group) {
  for (int i = 0; i < 500 && group_alive(group); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !group_alive(group);
}

constexpr auto kSleepLoop = "while :; do sleep 1; done";

// A project that is no web application gives its sessions no address: its
// environment is on while what its start ran runs, and a start that ran
// nothing leaves it off.
TEST_F(SessionEnvironmentStart, ASessionWithoutAnAddressIsOnWhileItsStartUpCommandsRun) {
  configure(false, {{"worker", kSleepLoop, "startup", false}});
  struct Case {
    std::string id;
    std::optional<std::vector<std::string>> names;
    bool on;
  };
  const Case cases[] = {
      {"e4000000-0001", std::nullopt, true},
      {"e4000000-0002", std::vector<std::string>{}, false},
  };
  auto& processes = *app->state().processes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    add_session(c.id, "feat-" + c.id.substr(9), std::nullopt, std::nullopt);
    auto started = start_session_environment(app->state(), c.id, c.names);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    EXPECT_EQ(processes.running_commands(c.id).empty(), !c.on);
    EXPECT_EQ(is_session_domain_active(app->state(), c.id).value_or(!c.on), c.on);
    const pid_t group = processes.process_group(c.id, "worker");
    ASSERT_TRUE(stop_session_environment(app->state(), c.id).has_value());
    EXPECT_FALSE(is_session_domain_active(app->state(), c.id).value_or(true));
    EXPECT_TRUE(processes.running_commands(c.id).empty());
    if (group > 0) {
      EXPECT_TRUE(group_ends(group));
    }
  }
}

// A shared start-up command runs once for the project: a second session
// uses the running instance, which keeps running while either of them is
// on and ends, wherever it runs, with the last of them to stop.
TEST_F(SessionEnvironmentStart, ASharedCommandRunsOnceAndEndsWithTheLastSessionUsingIt) {
  configure(false, {{"web", kSleepLoop, "startup", false}, {"db", kSleepLoop, "startup", true}});
  const std::string first = "e5000000-0001";
  const std::string second = "e5000000-0002";
  add_session(first, "feat-first", std::nullopt, std::nullopt);
  add_session(second, "feat-second", std::nullopt, std::nullopt);
  auto& processes = *app->state().processes();
  auto db_status = [&] {
    auto status = get_shared_commands_status(app->state(), app->project_id());
    EXPECT_TRUE(status && status->size() == 1U);
    return status && status->size() == 1U ? (*status)[0].running_in_session_id : std::nullopt;
  };
  // Stopped first, then last.
  const std::pair<std::string, std::string> orders[] = {{first, second}, {second, first}};
  for (const auto& [stopped_first, stopped_last] : orders) {
    SCOPED_TRACE("stopped first: " + stopped_first);
    ASSERT_TRUE(start_session_environment(app->state(), first, std::nullopt).has_value());
    const pid_t db = processes.process_group(first, "db");
    ASSERT_GT(db, 0);
    ASSERT_TRUE(start_session_environment(app->state(), second, std::nullopt).has_value());
    EXPECT_EQ(processes.running_commands(second), std::vector<std::string>{"web"});
    EXPECT_EQ(processes.process_group(first, "db"), db);
    EXPECT_TRUE(is_session_domain_active(app->state(), second).value_or(false));

    const pid_t stopped_web = processes.process_group(stopped_first, "web");
    ASSERT_TRUE(stop_session_environment(app->state(), stopped_first).has_value());
    EXPECT_TRUE(group_ends(stopped_web));
    EXPECT_EQ(processes.process_group(first, "db"), db);
    EXPECT_TRUE(group_alive(db));
    EXPECT_EQ(db_status(), first);
    EXPECT_FALSE(is_session_domain_active(app->state(), stopped_first).value_or(true));
    EXPECT_TRUE(is_session_domain_active(app->state(), stopped_last).value_or(false));
    // Stopped again, it still leaves the other session's instance alone.
    ASSERT_TRUE(stop_session_environment(app->state(), stopped_first).has_value());
    EXPECT_EQ(processes.process_group(first, "db"), db);

    ASSERT_TRUE(stop_session_environment(app->state(), stopped_last).has_value());
    EXPECT_TRUE(processes.running_commands(first).empty());
    EXPECT_TRUE(processes.running_commands(second).empty());
    EXPECT_TRUE(group_ends(db));
    EXPECT_EQ(db_status(), std::nullopt);
  }
}

// A review of a fork's pull request runs none of the fork's code, whatever
// the project's consent: its start is refused, saying why, and its command
// never runs. A review of the project's own branch runs it.
TEST_F(SessionEnvironmentStart, AForksReviewRunsNoneOfItsStartUpCommands) {
  const auto ran = app->env().home_dir() / "ran";
  configure(false, {{"web", "touch '" + ran.string() + "'; echo ran", "startup", false}});
  struct Case {
    std::string id;
    std::string branch;
    bool runs;
  };
  const Case cases[] = {
      {"e6000000-0001", "pr-7/feature", false},
      {"e6000000-0002", "feature", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    add_session(c.id, c.branch, std::nullopt, std::nullopt);
    app->state().sessions()->update_session(c.id, [](db::SessionRecord& record) { record.pr_number = 7; });
    auto started = start_session_environment(app->state(), c.id, std::nullopt);
    if (c.runs) {
      ASSERT_TRUE(started.has_value()) << started.error().display();
      EXPECT_EQ(printed_by(c.id), "ran");
      EXPECT_TRUE(std::filesystem::exists(ran));
      ASSERT_TRUE(stop_session_environment(app->state(), c.id).has_value());
      continue;
    }
    ASSERT_FALSE(started.has_value()) << "a fork's start-up command ran";
    EXPECT_EQ(started.error().code(), error::ErrorCode::invalid_operation);
    EXPECT_TRUE(started.error().text().starts_with("This session reviews a pull request from a fork: "))
        << started.error().text();
    EXPECT_TRUE(app->state().processes()->running_commands(c.id).empty());
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_FALSE(is_session_domain_active(app->state(), c.id).value_or(true));
  }
}

// The commands' log folder is opened as the command starts, from the
// worktree on: a link an agent puts at ".zorv" while the start asks the
// worktree's direnv (seconds, at times) fails the start, and no log is
// written where it points.
TEST_F(SessionEnvironmentStart, ALinkPutAtTheLogsFolderDuringTheStartLeadsNoLogOutside) {
  configure(false, {{"web", "echo ran", "startup", false}});
  const std::string id = "e7000000-0001";
  add_session(id, "feat-logs", std::nullopt, std::nullopt);
  namespace fs = std::filesystem;
  const auto worktree = app->env().home_dir() / "w" / ids::short_sid_for(id);
  const auto outside = app->env().home_dir() / "outside";
  fs::create_directories(outside / "logs");
  std::ofstream(outside / "logs" / "web.log") << "the user's own file\n";
  std::ofstream(worktree / ".envrc") << "export A=1\n";
  // direnv allows; asked for the variables, it swaps ".zorv" for a link first.
  const auto bin = app->env().home_dir() / "bin";
  const auto zorv = (worktree / ".zorv").string();
  fs::create_directories(bin);
  std::ofstream(bin / "direnv") << "#!/bin/sh\nif [ \"$1\" = export ]; then rm -rf '" << zorv << "'; ln -s '"
                                << outside.string() << "' '" << zorv << "'; echo '{}'; fi\n";
  fs::permissions(bin / "direnv", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  env.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));

  auto started = start_session_environment(app->state(), id, std::nullopt);
  ASSERT_FALSE(started.has_value()) << "the start logged through the link";
  EXPECT_NE(started.error().text().find("is a symbolic link"), std::string::npos) << started.error().text();
  EXPECT_TRUE(fs::is_symlink(worktree / ".zorv")) << "direnv was not asked";
  std::ifstream kept(outside / "logs" / "web.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's own file\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside / "logs"), fs::directory_iterator()), 1);
  EXPECT_TRUE(app->state().processes()->running_commands(id).empty());
}

// Only a start-up command marked shared is one: an init command marked
// shared, or a start-up command not marked, is not listed.
TEST_F(SessionEnvironmentStart, OnlySharedStartUpCommandsAreListedAsShared) {
  configure(false, {{"migrate", "true", "init", true}, {"web", "true", "startup", false}, {"db", "true", "startup", true}});
  auto status = get_shared_commands_status(app->state(), app->project_id());
  ASSERT_TRUE(status.has_value()) << status.error().display();
  ASSERT_EQ(status->size(), 1U);
  EXPECT_EQ((*status)[0].command_name, "db");
  EXPECT_FALSE((*status)[0].running);
}

}  // namespace
}  // namespace quaverlin::environment_commands
