// What ends with a session: a start of its environment or of its agent
// still under way when the session goes is waited for, and what it started
// is then ended too; a merge tool opened on its worktree ends with it.

#include "session_commands/session_teardown.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "commands/app_fixture.hpp"
#include "domains/domain_system.hpp"
#include "environment/merge_tool_files.hpp"
#include "environment/repository.hpp"
#include "environment_commands/environment_turn.hpp"
#include "environment_commands/session_environment.hpp"
#include "environments/process_manager.hpp"
#include "paths/paths.hpp"
#include "session_commands/session_metadata_commands.hpp"
#include "project_config/project_config.hpp"
#include "projects/config_branch.hpp"
#include "session_registry/code_consent.hpp"
#include "session_registry/session_manager.hpp"
#include "session_registry/session_visibility.hpp"
#include "session_workspace/session_worktree.hpp"
#include "substrate/worktree/materialize.hpp"
#include "support/io_thread.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal_commands/pty_commands.hpp"

namespace quaverlin::session_commands {
namespace {

using namespace std::chrono_literals;

TEST(SessionTeardown, AnEnvironmentStartUnderWayIsWaitedForThenEndedToo) {
  quaverlin::testing::AppFixture app;
  quaverlin::testing::TempDir logs;
  auto processes = std::make_shared<environments::ProcessManager>();
  app.state().publish_processes(processes);
  const std::string id = "7e1a0000-0000-4000-8000-000000000001";

  // The start holds the session's turn while it resolves the worktree's tools.
  std::optional<environment_commands::EnvironmentTurn> start = environment_commands::wait_for_environment_turn(id);
  auto ending = std::async(std::launch::async, [&] { end_session_activity(app.state(), id, std::nullopt); });
  EXPECT_EQ(ending.wait_for(300ms), std::future_status::timeout) << "the session ended beside its environment's start";
  // Then the start runs its command, and ends.
  environments::ManagedCommand command;
  command.session_id = id;
  command.command_name = "web";
  command.spec.program = "sleep";
  command.spec.args = {"30"};
  command.log_dir = logs.path();
  ASSERT_TRUE(processes->start(std::move(command)));
  start.reset();
  ASSERT_EQ(ending.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(processes->running_commands(id).empty());
}

// A session's buffer of recent lines goes with it: nothing else would ever
// free it, and its id would go on answering with the old lines.
TEST(SessionTeardown, TheSessionsRecentLinesGoWithIt) {
  quaverlin::testing::AppFixture app;
  quaverlin::testing::TempDir logs;
  auto processes = std::make_shared<environments::ProcessManager>();
  app.state().publish_processes(processes);
  const std::string id = "7e1a0000-0000-4000-8000-000000000003";
  environments::ManagedCommand command;
  command.session_id = id;
  command.command_name = "web";
  command.spec.program = "sh";
  command.spec.args = {"-c", "echo serving; exec sleep 30"};
  command.log_dir = logs.path();
  ASSERT_TRUE(processes->start(std::move(command)));
  for (int i = 0; i < 500 && processes->get_logs(id).empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(processes->get_logs(id).empty());
  processes->append_log("other-session", {"t", "exit", "x", "kept"});

  end_session_activity(app.state(), id, std::nullopt);
  EXPECT_TRUE(processes->running_commands(id).empty());
  EXPECT_TRUE(processes->get_logs(id).empty());
  EXPECT_EQ(processes->get_logs("other-session").size(), 1U);
}

// The same for a start of the session's agent under way: ended beside it,
// the start would leave the agent running in a session that is gone.
TEST(SessionTeardown, AnAgentStartUnderWayIsWaitedForThenEndedToo) {
  quaverlin::testing::AppFixture app;
  quaverlin::testing::TempDir worktree;
  auto terminals = std::make_shared<terminal::PtyManager>();
  app.state().publish_terminals(terminals);
  const std::string id = "7e1a0000-0000-4000-8000-000000000002";

  std::optional<runtime::KeyedMutex<std::string>::Guard> start = terminal_commands::wait_for_spawn_turn(id);
  auto ending = std::async(std::launch::async, [&] { end_session_activity(app.state(), id, std::nullopt); });
  EXPECT_EQ(ending.wait_for(300ms), std::future_status::timeout) << "the session ended beside its agent's start";
  terminal::PtySpawnRequest agent;
  agent.session_id = id;
  agent.command = "sleep";
  agent.command_line.program = "/bin/sleep";
  agent.command_line.args = {"30"};
  agent.command_line.cwd = worktree.path();
  agent.size = {80, 24};
  ASSERT_TRUE(terminals->spawn(agent));
  start.reset();
  ASSERT_EQ(ending.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(terminals->contains(id));
  terminals->shutdown_all();
}

// Whether the process `pid` has ended (an unreaped zombie counts).
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits for `file`, which a started program writes its pid to.
pid_t pid_written_to(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// A merge tool that writes its pid beside the file it merges, then stays
// open as a tool does.
std::filesystem::path write_merge_tool(const std::filesystem::path& folder) {
  const auto tool = folder / "merge-tool.sh";
  std::ofstream(tool) << "#!/bin/sh\neval merged=\\${$#}\necho $$ > \"$merged.tmp\" && mv \"$merged.tmp\" "
                         "\"$merged.pid\"\nexec sleep 600\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  return tool;
}

// Opens `tool` on a conflicted file of a repository made at `worktree`, as
// the merge panel does; the tool's pid.
pid_t open_merge_tool_in(const std::filesystem::path& worktree, const std::filesystem::path& tool) {
  auto repo = quaverlin::testing::RepoBuilder::init(worktree);
  repo.commit_file("both.txt", "text\n", "first");
  auto opened = environment::open_repository(worktree);
  EXPECT_TRUE(opened) << opened.error().display();
  if (!opened) return 0;
  auto launched = environment::launch_merge_tool_for_file(opened->get(), "both.txt", tool.string());
  EXPECT_TRUE(launched) << launched.error().display();
  if (!launched) return 0;
  return pid_written_to(worktree / "both.txt.pid");
}

TEST(SessionTeardown, AMergeToolOpenedOnTheSessionsWorktreeEndsWithIt) {
  quaverlin::testing::AppFixture app;
  namespace fs = std::filesystem;
  const fs::path tool = write_merge_tool(app.env().root());
  // The worktrees' folder is a link to another disk: the tool's repository
  // names the real folders.
  const fs::path home = paths::quaverlin_home_dir();
  fs::create_directories(app.env().root() / "other-disk");
  fs::create_symlink(app.env().root() / "other-disk", home / "w");
  struct Session {
    std::string id;
    fs::path worktree;
  };
  auto session = [&](const std::string& id) {
    return Session{id, substrate::worktree::session_worktree_dir(home, session_registry::session_short_id(id))};
  };
  // Ids whose short forms (their first 16 digits) differ.
  const Session ending = session("7e1a0003-0000-4000-8000-000000000000");
  const Session other = session("7e1a0004-0000-4000-8000-000000000000");
  std::vector<pid_t> tools;
  for (const Session* s : {&ending, &other}) {
    tools.push_back(open_merge_tool_in(s->worktree, tool));
    ASSERT_GT(tools.back(), 0);
  }

  end_session_activity(app.state(), ending.id, std::nullopt);
  EXPECT_TRUE(process_gone(tools[0])) << "the merge tool outlived its session";
  EXPECT_FALSE(process_gone(tools[1])) << "another session's merge tool was ended";
  end_session_activity(app.state(), other.id, std::nullopt);
  EXPECT_TRUE(process_gone(tools[1]));
  for (const pid_t pid : tools) {
    if (!process_gone(pid)) ::kill(pid, SIGKILL);
  }
}

// A session made before worktrees were kept in <home>/w still works in its
// folder of the data folder: a merge tool opened there ends with it too, and
// another session's tool in the same layout stays.
TEST(SessionTeardown, AMergeToolInALegacyWorktreeFolderEndsWithItsSession) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    // The session's worktree, from the data folder, the project and the id.
    fs::path (*worktree)(const fs::path& data, const std::string& project_id, const std::string& id);
  };
  const std::vector<Case> cases{
      {"workspaces/<session id>",
       [](const fs::path& data, const std::string&, const std::string& id) { return data / "workspaces" / id; }},
      {"worktrees/<project id>/<session id>",
       [](const fs::path& data, const std::string& project_id, const std::string& id) {
         return data / "worktrees" / project_id / id;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quaverlin::testing::AppFixture app;
    const fs::path data = app.env().data_dir();
    app.state().publish_data_dir(data);
    const fs::path tool = write_merge_tool(app.env().root());
    std::vector<db::SessionRecord> sessions;
    std::vector<pid_t> tools;
    for (const char* id : {"7e1a0008-0000-4000-8000-000000000000", "7e1a0009-0000-4000-8000-000000000000"}) {
      db::SessionRecord record;
      record.id = id;
      record.project_id = app.project_id();
      tools.push_back(open_merge_tool_in(c.worktree(data, record.project_id, record.id), tool));
      ASSERT_GT(tools.back(), 0);
      sessions.push_back(std::move(record));
    }

    end_session_activity(app.state(), sessions[0].id, sessions[0]);
    EXPECT_TRUE(process_gone(tools[0])) << "the merge tool outlived its session";
    EXPECT_FALSE(process_gone(tools[1])) << "another session's merge tool was ended";
    end_session_activity(app.state(), sessions[1].id, sessions[1]);
    EXPECT_TRUE(process_gone(tools[1]));
    for (const pid_t pid : tools) {
      if (!process_gone(pid)) ::kill(pid, SIGKILL);
    }
  }
}

// A shared start-up command that one session runs for another goes with the
// last session using it: the session that joined it, closed once its host
// stopped, ends it too, as a stop of its environment would.
TEST(SessionTeardown, ASharedCommandJoinedInAnotherSessionEndsWithTheLastUser) {
  quaverlin::testing::AppFixture app;
  auto& state = app.state();
  state.publish_data_dir(app.env().data_dir());
  auto sessions = std::make_shared<session_registry::SessionManager>(app.env().data_dir(), state.shared_db());
  state.publish_sessions(sessions);
  auto processes = std::make_shared<environments::ProcessManager>();
  state.publish_processes(processes);
  project_config::ProjectConfig config;
  config.commands = {{"db", "exec sleep 300", "startup", true}};
  ASSERT_TRUE(projects::save_config_to_branch(app.repo().path(), config, "config", {}, {}).has_value());
  auto db = state.db().get();
  ASSERT_TRUE(db);
  ASSERT_TRUE(session_registry::allow_project_code_for_created_project(*db, app.project_id()).has_value());
  const std::string host = "7e1a0005-0000-4000-8000-000000000000";
  const std::string joiner = "7e1a0006-0000-4000-8000-000000000000";
  for (const auto& id : {host, joiner}) {
    db::SessionRecord record;
    record.id = id;
    record.project_id = app.project_id();
    record.branch_name = "feat-" + id.substr(4, 4);
    sessions->put_session(record);
    std::filesystem::create_directories(session_workspace::session_worktree_folder(id));
  }

  ASSERT_TRUE(environment_commands::start_session_environment(state, host, std::nullopt).has_value());
  const pid_t db_pid = processes->process_group(host, "db");
  ASSERT_GT(db_pid, 0);
  ASSERT_TRUE(environment_commands::start_session_environment(state, joiner, std::nullopt).has_value());
  const auto users = processes->command_users(host, "db");
  EXPECT_NE(std::ranges::find(users, joiner), users.end());
  EXPECT_TRUE(processes->running_commands(joiner).empty());
  // The host stops: its instance keeps running for the session that joined it.
  ASSERT_TRUE(environment_commands::stop_session_environment(state, host).has_value());
  ASSERT_TRUE(processes->is_running(host, "db"));

  // The joiner closes, as closing a session does it.
  const auto record = sessions->get_session_state(joiner);
  sessions->remove_session(joiner);
  end_session_activity(state, joiner, record);
  EXPECT_FALSE(processes->is_running(host, "db"));
  EXPECT_TRUE(process_gone(db_pid)) << "the shared command outlived its last user";
  if (!process_gone(db_pid)) ::kill(db_pid, SIGKILL);
}

// The session that runs a shared start-up command for others goes (here
// closed) while they still use it: the command goes on in the first of them,
// which runs it for the others now. When it cannot be started there (the
// project no longer shares it), each of them reads in its log that it ended
// with the session that ran it, rather than being left showing it running.
TEST(SessionTeardown, ASharedCommandGoesOnForTheSessionsThatJoinedItWhenItsHostCloses) {
  struct Case {
    const char* name;
    // The configuration saved once every session has started.
    std::vector<project_config::ProjectConfigCommand> later;
    bool goes_on;
  };
  const std::vector<Case> cases{
      {"started again in a user", {{"sleep", "exec sleep 1000", "startup", true}}, true},
      {"no longer shared", {{"sleep", "exec sleep 1000", "startup", false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quaverlin::testing::AppFixture app;
    auto& state = app.state();
    state.publish_data_dir(app.env().data_dir());
    auto sessions = std::make_shared<session_registry::SessionManager>(app.env().data_dir(), state.shared_db());
    state.publish_sessions(sessions);
    auto processes = std::make_shared<environments::ProcessManager>();
    state.publish_processes(processes);
    auto save = [&](std::vector<project_config::ProjectConfigCommand> commands) {
      project_config::ProjectConfig config;
      config.commands = std::move(commands);
      ASSERT_TRUE(projects::save_config_to_branch(app.repo().path(), config, "config", {}, {}).has_value());
    };
    save({{"sleep", "exec sleep 1000", "startup", true}});
    auto db = state.db().get();
    ASSERT_TRUE(db);
    ASSERT_TRUE(session_registry::allow_project_code_for_created_project(*db, app.project_id()).has_value());
    const std::string host = "7e1a000a-0000-4000-8000-000000000000";
    const std::string first_user = "7e1a000b-0000-4000-8000-000000000000";
    const std::string other_user = "7e1a000c-0000-4000-8000-000000000000";
    for (const auto& id : {host, first_user, other_user}) {
      db::SessionRecord record;
      record.id = id;
      record.project_id = app.project_id();
      record.branch_name = "feat-" + id.substr(4, 4);
      record.title = "title-" + id.substr(7, 1);
      sessions->put_session(record);
      std::filesystem::create_directories(session_workspace::session_worktree_folder(id));
    }
    for (const auto& id : {host, first_user, other_user}) {
      auto started = environment_commands::start_session_environment(state, id, std::nullopt);
      ASSERT_TRUE(started.has_value()) << started.error().display();
    }
    const pid_t ended = processes->process_group(host, "sleep");
    ASSERT_GT(ended, 0);
    ASSERT_EQ(processes->command_users(host, "sleep"), (std::vector<std::string>{host, first_user, other_user}));
    save(c.later);
    auto receiver = state.events().bus().subscribe();

    ASSERT_TRUE(close_session(state, host).has_value());
    EXPECT_TRUE(process_gone(ended)) << "the closed session's own instance outlived it";
    const std::string exit_line = "'sleep' ended with session 'title-a', which ran it: restart this session's environment";
    std::vector<std::string> told;
    for (auto r = receiver.try_recv(); r.is_event(); r = receiver.try_recv()) {
      if (r.event().event == "session:log" && r.event().payload.find(exit_line) != std::string::npos) {
        told.push_back(r.event().payload);
      }
    }
    for (const auto& user : {first_user, other_user}) {
      SCOPED_TRACE(user);
      // Without an address of its own, a session is on while what it uses runs.
      EXPECT_EQ(environment_commands::is_session_domain_active(state, user).value_or(!c.goes_on), c.goes_on);
      const auto logs = processes->get_logs(user);
      const bool logged = std::ranges::any_of(logs, [&](const environments::LogLine& line) {
        return line.stream == "exit" && line.command_name == "sleep" && line.line == exit_line;
      });
      EXPECT_EQ(logged, !c.goes_on);
      EXPECT_EQ(std::ranges::count_if(told, [&](const std::string& payload) {
                  return payload.find(user) != std::string::npos;
                }),
                c.goes_on ? 0 : 1);
    }
    if (c.goes_on) {
      // The first of them runs it, for both.
      EXPECT_TRUE(processes->is_running(first_user, "sleep"));
      EXPECT_EQ(processes->command_users(first_user, "sleep"), (std::vector<std::string>{first_user, other_user}));
      EXPECT_FALSE(processes->is_running(other_user, "sleep"));
      // And it ends with the last of them, as any shared instance does.
      const pid_t handed = processes->process_group(first_user, "sleep");
      ASSERT_GT(handed, 0);
      ASSERT_TRUE(environment_commands::stop_session_environment(state, first_user).has_value());
      EXPECT_TRUE(processes->is_running(first_user, "sleep"));
      ASSERT_TRUE(environment_commands::stop_session_environment(state, other_user).has_value());
      EXPECT_TRUE(process_gone(handed));
    } else {
      EXPECT_TRUE(processes->running_commands(first_user).empty());
      EXPECT_TRUE(processes->running_commands(other_user).empty());
    }
    processes->stop_all();
  }
}

// A session takes off the local domains only the routes it put there: a
// route of its name that leads to another port (one the user added by hand
// after its environment stopped) stays, in the proxy and in the resolver.
TEST(SessionTeardown, TheSessionsNameLosesOnlyTheRouteToItsOwnPort) {
  struct Case {
    const char* name;
    std::uint16_t route_port;
    bool stays;
  };
  const std::vector<Case> cases{
      {"the session's own route", 3001, false},
      {"a hand route elsewhere", 8080, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The domain system runs on `io`, which outlives the application state that holds it.
    quaverlin::testing::IoThread io;
    quaverlin::testing::AppFixture app;
    auto system = std::make_shared<domains::DomainSystem>(io.io(), app.env().data_dir() / "domains",
                                                          domains::DomainPorts{.dns = 0, .proxy = {0}});
    app.state().publish_domains(system);
    system->add_route("x", "127.0.0.1", c.route_port);
    db::SessionRecord record;
    record.id = "7e1a0007-0000-4000-8000-000000000000";
    record.project_id = app.project_id();
    record.subdomain = "x";
    record.assigned_port = 3001;

    end_session_activity(app.state(), record.id, record);
    const auto routes = system->list_routes();
    if (c.stays) {
      ASSERT_EQ(routes.size(), 1U);
      EXPECT_EQ(routes[0].subdomain, "x");
      EXPECT_EQ(routes[0].target_host, "127.0.0.1");
      EXPECT_EQ(routes[0].target_port, 8080);
    } else {
      EXPECT_TRUE(routes.empty());
    }
    EXPECT_EQ(system->dns().routes().routed("x"), c.stays);
  }
}

}  // namespace
}  // namespace quaverlin::session_commands
