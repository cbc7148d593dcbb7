#pragma once
// A data folder prepared for the real program before it starts: one project
// whose start-up command is allowed to run (a shell with a child in its
// process group and a daemon that left the group), one session of it, and
// the web remote on a free port, with the calls the tests drive it with.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/environments.hpp"
#include "db/projects.hpp"
#include "db/sessions.hpp"
#include "db/startup.hpp"
#include "ids/short_sid.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"
#include "platform/process_group.hpp"
#include "projects/config_branch.hpp"
#include "session_registry/code_consent.hpp"
#include "support/file_text.hpp"
#include "support/loopback_ports.hpp"
#include "support/node_client.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_env.hpp"
#include "platform/proc_stat.hpp"

namespace quaverlin::application::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr const char* kSessionId = "5e551000-0000-4000-8000-000000000001";

// A process as the test first saw it: its pid with its start time. A busy
// suite goes through the pids within seconds, so a pid read again later may
// name another process; the start time tells them apart. Zero when the pid
// named no process when it was taken.
inline platform::ProcessIdentity identity_of(pid_t pid) {
  platform::ProcStat stat;
  if (!platform::read_proc_stat_of(pid, stat)) return {pid, 0};
  return {pid, stat.start_time};
}

inline std::vector<platform::ProcessIdentity> identities_of(const std::vector<pid_t>& pids) {
  std::vector<platform::ProcessIdentity> identities;
  for (const pid_t pid : pids) identities.push_back(identity_of(pid));
  return identities;
}

// Running, or stopped, but neither gone nor a zombie waiting for its reaper.
inline bool alive(const platform::ProcessIdentity& process) {
  platform::ProcStat stat;
  return process.start_time != 0 && platform::read_proc_stat_of(process.pid, stat) &&
         stat.start_time == process.start_time && stat.state != 'Z';
}

inline bool gone_within(const platform::ProcessIdentity& process, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!alive(process)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !alive(process);
}

// A data folder holding one project whose start-up command is allowed to run
// and one session of it, written before the program starts and loads them.
struct PreparedProgram {
  PreparedProgram() : repo(quaverlin::testing::RepoBuilder::init(env.root() / "project")) {
    fs::create_directories(env.settings_dir());
    std::ofstream(env.settings_dir() / "config.yaml")
        << "web_remote:\n  enabled: true\n  port: " << port << "\n  username: admin\n  password: secret\n";
    repo.commit_file("README.md", "hello\n", "first");
    project_config::ProjectConfig config;
    // The shell leads the command's group: one sleep stays in the group, the
    // other leaves it for a session of its own, as a daemon would.
    config.commands = {
        {"worker", "sleep 300 & echo $! > pids; setsid sleep 300 & echo $! >> pids; echo $$ >> pids; wait", "startup",
         false}};
    auto saved = projects::save_config_to_branch(repo.path(), config, "config", {}, {});
    if (!saved) throw std::runtime_error(saved.error().display());

    auto db = db::initialize_database(env.data_dir());
    if (!db) throw std::runtime_error(db.error().display());
    auto project = db::insert_project_row(*db, db::CreateProject{"project", repo.path().string()});
    if (!project) throw std::runtime_error(project.error().display());
    project_id = project->id;
    if (!session_registry::allow_project_code_for_created_project(*db, project->id)) throw std::runtime_error("consent");
    auto environment = db::insert_environment_row(*db, db::CreateEnvironment{project->id, "dev"});
    if (!environment) throw std::runtime_error(environment.error().display());
    if (!db::execute_write(*db,
                           "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
                           "VALUES ('claude', 'Claude', 'claude-code', 'claude', '2026', '2026')",
                           {})) {
      throw std::runtime_error("agent config");
    }
    db::SessionRecord record;
    record.id = kSessionId;
    record.project_id = project->id;
    record.environment_id = environment->id;
    record.agent_config_id = "claude";
    record.agent_type = "claude-code";
    record.branch_name = "worker";
    record.created_at = "2026-01-01T00:00:00+00:00";
    if (!db::insert_session_row(*db, record)) throw std::runtime_error("session row");
    worktree = env.home_dir() / "w" / ids::short_sid_for(kSessionId);
    fs::create_directories(worktree);
  }

  // The web remote's websocket token, from the page it serves.
  std::string token() const {
    auto page = platform::run_process({.program = "curl",
                                       .args = {"-sS", "--max-time", "10", "-u", "admin:secret",
                                                "http://127.0.0.1:" + std::to_string(port) + "/"}});
    if (!page) return {};
    const std::string marker = "window.__WS_TOKEN__=\"";
    const auto at = page->stdout_text.find(marker);
    if (at == std::string::npos) return {};
    const auto start = at + marker.size();
    return page->stdout_text.substr(start, page->stdout_text.find('"', start) - start);
  }

  // `command` with `params` (a JSON object; by default the session's id).
  json::Value call(const std::string& command, const std::string& params = std::string(R"({"session_id":")") +
                                                                          kSessionId + "\"}") const {
    std::string token_text;
    json::write_quoted(token_text, token());
    const std::string steps = R"([{"op":"open","conn":"a","token":)" + token_text +
                              R"(},{"op":"request","conn":"a","command":")" + command + R"(","params":)" + params +
                              "}]";
    return quaverlin::testing::run_node_client({"web_remote_client", "client.js", "ws"},
                                               {"ws://127.0.0.1:" + std::to_string(port) + "/ws"},
                                               env.root() / "scenario.json", steps);
  }

  // The three pids written to the worktree's "pids" (the start-up command
  // writes its two sleeps, then its shell), once all three are there.
  std::vector<pid_t> command_pids() const {
    std::vector<pid_t> pids;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      std::istringstream lines(quaverlin::testing::read_file(worktree / "pids"));
      pids.clear();
      for (pid_t pid = 0; lines >> pid;) pids.push_back(pid);
      if (pids.size() == 3) return pids;
      std::this_thread::sleep_for(20ms);
    }
    return pids;
  }

  quaverlin::testing::TempEnv env;
  std::uint16_t port = quaverlin::testing::free_port();
  quaverlin::testing::RepoBuilder repo;
  std::string project_id;
  fs::path worktree;
};

// One way a test's processes end, named for the test's title.
template <class Ending>
struct NamedEnding {
  const char* name;
  Ending ending;
};

inline constexpr auto ending_name = [](const auto& info) { return std::string(info.param.name); };

}  // namespace quaverlin::application::testing
