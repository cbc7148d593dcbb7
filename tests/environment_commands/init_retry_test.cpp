// Running a session's init commands again: one run of them at a time. A
// request while a run is still going is refused in words, the run's lines
// stay and no second copy starts; once the run has ended, they run again.
// A fork's review never runs them.

#include "environment_commands/init_retry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "db/sessions.hpp"
#include "environments/process_manager.hpp"
#include "ids/short_sid.hpp"
#include "projects/config_branch.hpp"
#include "runtime/runtime.hpp"
#include "session_registry/code_consent.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::environment_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSessionId = "1417e7e7-0001";

// Whether `holds` came true within a minute (the machine may be busy).
bool eventually(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A project whose init commands fail fast and then wait, as an install does,
// until the test lets them go through a FIFO; a session of it.
class InitRetry : public ::testing::Test {
 protected:
  InitRetry() {
    auto& state = app.state();
    state.publish_data_dir(app.env().data_dir());
    state.publish_sessions(
        std::make_shared<session_registry::SessionManager>(app.env().data_dir(), state.shared_db()));
    state.publish_processes(std::make_shared<environments::ProcessManager>(environments::ProcessManagerOptions{}));
  }

  void SetUp() override {
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    project_config::ProjectConfig config;
    config.commands = {{"env-file", "echo 'no .env.example' >&2; exit 1", "init", false},
                       {"install", "echo $$ >> " + quoted(starts) + "; cat " + quoted(gate) + " > /dev/null", "init",
                        false}};
    ASSERT_TRUE(projects::save_config_to_branch(app.repo().path(), config, "config", {}, {}).has_value());
    auto db = *app.state().db().get();
    ASSERT_TRUE(session_registry::allow_project_code_for_created_project(db, app.project_id()).has_value());
    db::SessionRecord record;
    record.id = kSessionId;
    record.project_id = app.project_id();
    record.agent_type = "claude-code";
    record.branch_name = "feat-retry";
    record.created_at = "2026-01-01T00:00:00+00:00";
    app.state().sessions()->put_session(record);
    fs::create_directories(app.env().home_dir() / "w" / ids::short_sid_for(kSessionId));
  }

  // The installs started so far.
  int installs() const {
    std::ifstream in(starts);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  bool logged(const std::string& text) {
    for (const auto& line : app.state().processes()->get_logs(kSessionId)) {
      if (line.line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Lets the waiting install end: it reads to the end of the FIFO once a
  // writer came and went.
  bool let_install_end() const {
    return eventually([&] {
      const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return false;  // no reader yet
      ::close(fd);
      return true;
    });
  }

  bool run_ended() { return eventually([&] { return app.runtime().running_tasks() == 0; }); }

  testing::AppFixture app;
  const fs::path gate = app.env().home_dir() / "gate";
  const fs::path starts = app.env().home_dir() / "installs";
};

TEST_F(InitRetry, ARetryWhileTheCommandsRunIsRefusedAndOneAfterThemRuns) {
  ASSERT_TRUE(retry_init_commands(app.state(), kSessionId).has_value());
  ASSERT_TRUE(eventually([&] { return installs() == 1 && logged("Init command 'env-file' failed"); }));

  // The user fixed the cause and asks again while the install still runs.
  const auto refused = retry_init_commands(app.state(), kSessionId);
  ASSERT_FALSE(refused.has_value()) << "a second run of the init commands started beside the first";
  EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(refused.error().text(),
            "The session's init commands are still running; run them again once they have ended");
  EXPECT_TRUE(logged("Init command 'env-file' failed")) << "the running commands' lines were wiped";

  ASSERT_TRUE(let_install_end());
  ASSERT_TRUE(run_ended());
  EXPECT_EQ(installs(), 1);

  // Once they have ended, they run again.
  ASSERT_TRUE(retry_init_commands(app.state(), kSessionId).has_value());
  ASSERT_TRUE(eventually([&] { return installs() == 2; }));
  ASSERT_TRUE(let_install_end());
  ASSERT_TRUE(run_ended());
  EXPECT_EQ(installs(), 2);
}

// A review of a fork's pull request runs none of the fork's code: running
// its init commands again is refused, saying why, and nothing runs, though
// the project's consent is given.
TEST_F(InitRetry, AForksReviewRunsNoInitCommands) {
  constexpr const char* kReview = "1417e7e7-0002";
  db::SessionRecord record;
  record.id = kReview;
  record.project_id = app.project_id();
  record.agent_type = "claude-code";
  record.branch_name = "pr-7/feature";
  record.pr_number = 7;
  record.created_at = "2026-01-01T00:00:00+00:00";
  app.state().sessions()->put_session(record);
  fs::create_directories(app.env().home_dir() / "w" / ids::short_sid_for(kReview));

  const auto refused = retry_init_commands(app.state(), kReview);
  ASSERT_FALSE(refused.has_value()) << "the fork's init commands were started";
  EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_TRUE(refused.error().text().starts_with("This session reviews a pull request from a fork: "))
      << refused.error().text();
  EXPECT_EQ(app.runtime().running_tasks(), 0U);
  EXPECT_EQ(installs(), 0);
}

}  // namespace
}  // namespace quaverlin::environment_commands
