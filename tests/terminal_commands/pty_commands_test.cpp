// A shell or a guest agent still starting when its session is closed does
// not start in the closed session: the start is refused, and nothing it
// started is left running in the session's worktree. A terminal stopped
// while it starts is stopped once the start is done. No agent starts in a
// quarantined session.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "db/projects.hpp"
#include "db/startup.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "runtime/runtime.hpp"
#include "session_registry/session_manager.hpp"
#include "support/feature_session.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal_commands/pty_commands.hpp"

namespace quaverlin::terminal_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSessionId = "7c1d2e3f-0000-4000-8000-0000000057a7";

std::string search_path_with(const fs::path& folder) {
  const char* own = std::getenv("PATH");
  return folder.string() + ":" + (own != nullptr ? own : "/usr/bin:/bin");
}

// Live processes whose working folder is `folder` (an ended one has none).
std::vector<pid_t> processes_in(const fs::path& folder) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec);
    if (!ec && cwd == folder) found.push_back(std::stoi(name));
  }
  return found;
}

bool nothing_runs_in_soon(const fs::path& folder) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!processes_in(folder).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// An open session of a project, its worktree a real checkout. The worktree
// names a node version, so a terminal's start asks fnm for its variables;
// the fnm on the search path says it was asked, then answers only when the
// test lets it: the start waits there, before its terminal is spawned.
// A project with one feature session and its worktree, and the terminal
// commands over them.
class SessionTerminals : public ::testing::Test {
 protected:
  SessionTerminals() : runtime(runtime::RuntimeOptions{2, 8, {}}), state(runtime) {
    quaverlin::testing::isolate_git_configuration();
    const fs::path bare = temp / "repos" / "acme" / "app";
    auto seed = quaverlin::testing::RepoBuilder::init(temp / "seed");
    seed.commit_file("README.md", "hello\n", "initial");
    fs::create_directories(bare.parent_path());
    quaverlin::testing::run_git(temp.path(), {"clone", "--bare", "--", seed.path().string(), bare.string()});
    state.publish_data_dir(temp / "data");
    auto db = db::initialize_database(temp / "data");
    if (!db) throw std::runtime_error(db.error().display());
    state.db().publish(*db);
    auto project = db::insert_project_row(*db, db::CreateProject{"app", bare.string()});
    if (!project) throw std::runtime_error(project.error().display());
    session = quaverlin::testing::add_feature_session(*db, bare, temp / "home", kSessionId, project->id);
    worktree = fs::canonical(session.worktree);
    sessions = std::make_shared<session_registry::SessionManager>(temp / "data", state.shared_db());
    state.publish_sessions(sessions);
    state.publish_terminals(std::make_shared<terminal::PtyManager>());
    register_pty_commands(table);
  }
  ~SessionTerminals() override { state.terminals()->shutdown_all(); }

  quaverlin::testing::TempDir temp;
  quaverlin::testing::ScopedEnv home{"QUAVERLIN_HOME", (temp / "home").string()};
  runtime::Runtime runtime;
  app::AppState state;
  commands::CommandTable table;
  std::shared_ptr<session_registry::SessionManager> sessions;
  quaverlin::testing::FeatureSession session;
  fs::path worktree;
};

class SessionClosedDuringStart : public SessionTerminals, public ::testing::WithParamInterface<std::string_view> {
 protected:
  SessionClosedDuringStart() {
    sessions->put_session(session.record);
    std::ofstream(worktree / ".node-version") << "20\n";
    if (::mkfifo(go.c_str(), 0600) != 0) throw std::runtime_error("fifo");
    fs::create_directories(temp / "bin");
    const fs::path fnm = temp / "bin" / "fnm";
    std::ofstream(fnm) << "#!/bin/sh\nexec 3<>'" << go.string() << "'\necho $$ > '" << asked.string()
                       << ".tmp' && mv '" << asked.string() << ".tmp' '" << asked.string()
                       << "'\nread word <&3\necho '{}'\n";
    fs::permissions(fnm, fs::perms::owner_all);
  }

  // Whether fnm was asked before `start` ended.
  template <class Start>
  bool fnm_asked(const Start& start) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(asked)) {
      if (start.wait_for(0s) == std::future_status::ready || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Whether `call` waits for the session's start turn (a start holds it) or
  // has already answered.
  template <class Call>
  bool waits_for_the_start_or_answered(const Call& call) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (spawn_turn_waiters(kSessionId) == 0) {
      if (call.wait_for(0s) == std::future_status::ready) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::future<std::optional<commands::CommandAnswer>> start_terminal(const std::string& terminal) {
    return std::async(std::launch::async, [this, terminal] {
      const std::string payload = R"({"sessionId":")" + terminal +
                                  R"(","command":"/bin/sh","args":["-c","exec sleep 600"],"cwd":)" +
                                  json::to_string(json::Value(worktree.string())) + R"(,"cols":80,"rows":24})";
      return table.invoke(state, "pty_spawn", commands::InvokePayload(*json::parse(payload)));
    });
  }

  void let_fnm_answer() {
    const int fd = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "fnm no longer waits";
    if (::write(fd, "go\n", 3) != 3) ADD_FAILURE() << "fnm was not told to go on";
    ::close(fd);
  }

  // Set before the runtime starts its threads, put back after they end.
  quaverlin::testing::ScopedEnv path{"PATH", search_path_with(temp / "bin")};
  fs::path go = temp / "go";
  fs::path asked = temp / "fnm-asked";
};

TEST_P(SessionClosedDuringStart, TheStartIsRefusedAndLeavesNothingRunning) {
  const std::string terminal = kSessionId + std::string(GetParam());
  auto start = start_terminal(terminal);
  ASSERT_TRUE(fnm_asked(start)) << "the start never asked fnm";

  // Closed as a session's end does it: out of the registry, then its
  // terminals are ended (waiting for starts under way).
  std::promise<void> removed;
  auto closing = std::async(std::launch::async, [&] {
    sessions->remove_session(kSessionId);
    removed.set_value();
    end_session_terminals(state, kSessionId);
  });
  removed.get_future().wait();
  let_fnm_answer();
  const auto answer = start.get();
  closing.get();

  ASSERT_TRUE(answer) << "no pty_spawn row";
  EXPECT_FALSE(answer->ok) << answer->json;
  EXPECT_NE(answer->json.find("was closed"), std::string::npos) << answer->json;
  EXPECT_FALSE(state.terminals()->contains(terminal));
  EXPECT_TRUE(nothing_runs_in_soon(worktree)) << processes_in(worktree).size() << " left running";
}

INSTANTIATE_TEST_SUITE_P(ShellAndGuest, SessionClosedDuringStart,
                         ::testing::Values(std::string_view("::shell:1"), std::string_view("::guest:opencode-1")));

// The session's own agent, a shell or a guest agent closed while it starts
// (its tab closed): the kill waits for the start, then stops what it started,
// and the agent is not started again as one stopped under it.
class KilledDuringStart : public SessionClosedDuringStart {};

TEST_P(KilledDuringStart, TheStartedTerminalIsStopped) {
  const std::string terminal = kSessionId + std::string(GetParam());
  auto start = start_terminal(terminal);
  ASSERT_TRUE(fnm_asked(start)) << "the start never asked fnm";

  auto kill = std::async(std::launch::async, [&] {
    const std::string payload = R"({"sessionId":")" + terminal + R"("})";
    return table.invoke(state, "pty_kill", commands::InvokePayload(*json::parse(payload)));
  });
  ASSERT_TRUE(waits_for_the_start_or_answered(kill)) << "the kill neither waited nor answered";
  let_fnm_answer();
  const auto started = start.get();
  const auto killed = kill.get();

  ASSERT_TRUE(started && killed) << "no pty_spawn or pty_kill row";
  EXPECT_TRUE(started->ok) << started->json;
  EXPECT_TRUE(killed->ok) << killed->json;
  EXPECT_FALSE(state.terminals()->contains(terminal));
  EXPECT_TRUE(nothing_runs_in_soon(worktree)) << processes_in(worktree).size() << " left running";
  EXPECT_FALSE(restart_session_agent(state, kSessionId)) << "the stopped agent would be started again";
}

INSTANTIATE_TEST_SUITE_P(AgentShellAndGuest, KilledDuringStart,
                         ::testing::Values(std::string_view(""), std::string_view("::shell:1"),
                                           std::string_view("::guest:opencode-1")));

// A session on its project's development branch, or on the program's own
// branch, is quarantined: neither its agent nor a guest agent starts in it
// (whoever asks, the window or the web remote), with a message that says
// why and what to do; its shell starts. On a feature branch its agent starts.
class QuarantinedSession : public SessionTerminals {
 protected:
  commands::CommandAnswer start(const std::string& terminal) {
    const std::string payload = R"({"sessionId":")" + terminal +
                                R"(","command":"/bin/sh","args":["-c","exec sleep 600"],"cwd":)" +
                                json::to_string(json::Value(worktree.string())) + R"(,"cols":80,"rows":24})";
    auto answer = table.invoke(state, "pty_spawn", commands::InvokePayload(*json::parse(payload)));
    if (!answer) throw std::runtime_error("no pty_spawn row");
    return *answer;
  }
};

TEST_F(QuarantinedSession, NoAgentStartsInItItsShellDoes) {
  struct Case {
    const char* branch;
    const char* terminal;
    bool starts;
  };
  const Case cases[] = {
      {"main", "", false},
      {"main", "::guest:opencode-1", false},
      {"main", "::shell:1", true},
      {"quaverlin/config", "", false},
      {"feature/x", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.branch) + " " + c.terminal);
    auto record = session.record;
    record.branch_name = c.branch;
    sessions->put_session(record);
    const std::string terminal = kSessionId + std::string(c.terminal);
    const auto answer = start(terminal);
    EXPECT_EQ(answer.ok, c.starts) << answer.json;
    EXPECT_EQ(state.terminals()->contains(terminal), c.starts);
    if (!c.starts) {
      EXPECT_NE(answer.json.find("is quarantined"), std::string::npos) << answer.json;
      EXPECT_NE(answer.json.find("safe delete"), std::string::npos) << answer.json;
    }
    (void)state.terminals()->kill(terminal);
  }
}

}  // namespace
}  // namespace quaverlin::terminal_commands
