// A session's background set-up against the session's end. A project
// deleted while a new session's set-up is about to watch the project's files
// waits for that set-up, and ends the watch it started, so no watcher (its
// descriptors and its thread) outlives the project. What the set-up runs in
// the worktree afterwards (the init commands) ends with the session, however
// it ends: the command running is ended before the end answers, and no other
// starts.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "environment/credentials.hpp"
#include "logging/logger.hpp"
#include "meeting.hpp"
#include "projects/config_branch.hpp"
#include "projects/file_sync_manager.hpp"
#include "session_commands/session_launch.hpp"
#include "session_remote_fixture.hpp"

namespace quaverlin::session_commands::testing {
namespace {

namespace fs = std::filesystem;

// Holds every set-up at `point` until the test ends or lets it go.
struct HeldSetup {
  std::shared_ptr<Meeting> meeting = std::make_shared<Meeting>();
  logging::SinkRegistration notices;

  HeldSetup(LaunchPoint point, std::string wait_notice)
      : notices(std::make_shared<WaitNoticeSink>(meeting, std::move(wait_notice)), spdlog::level::info) {
    set_launch_hook([shared = meeting, point](LaunchPoint at, const std::string&) {
      if (at == point) shared->hold();
    });
  }
  // However the test ends, the set-up goes on and later sessions are not held.
  ~HeldSetup() {
    set_launch_hook({});
    meeting->set(&Meeting::released);
  }
};

// Runs `request` on a thread of its own while the set-up is held, and lets
// the set-up go once the request either waits for it or has answered.
// Whether it answered first comes back in `answered_first`.
json::Value run_against_held_setup(SessionRemote& fx, Meeting& meeting, const std::string& request,
                                   bool& answered_first) {
  json::Value reply;
  std::thread caller([&] {
    reply = fx.run(request).as_array().at(1);
    meeting.set(&Meeting::deletion_answered);
  });
  const bool met = meeting.wait([](const Meeting& m) { return m.deletion_waits || m.deletion_answered; });
  answered_first = meeting.is(&Meeting::deletion_answered);
  meeting.set(&Meeting::released);
  caller.join();
  EXPECT_TRUE(met) << "the request neither waited for the set-up nor answered";
  return reply;
}

struct DeletionCase {
  const char* command;
  const char* params;  // `{}` is the project's id
  bool removes_folder;
};

class SetupDuringProjectDeletion : public ::testing::TestWithParam<DeletionCase> {};

TEST_P(SetupDuringProjectDeletion, WaitsForTheSetupAndLeavesNoWatcher) {
  SessionRemote fx;
  auto file_sync = std::make_shared<projects::FileSyncManager>(fx.state());
  fx.state().publish_file_sync(file_sync);
  HeldSetup held(LaunchPoint::setup_watch, "waiting for the set-up of its new sessions");
  Meeting& meeting = *held.meeting;

  auto created = fx.run(fx.create_step()).as_array().at(1);
  const std::string session = result_of(created).find("id")->as_string();
  ASSERT_TRUE(meeting.wait([](const Meeting& m) { return m.held; })) << text(created);

  std::string params = GetParam().params;
  params.replace(params.find("{}"), 2, json_string(fx.project_id));
  bool answered_before_setup = false;
  auto deleted = run_against_held_setup(fx, meeting, SessionRemote::request(GetParam().command, params),
                                        answered_before_setup);

  EXPECT_FALSE(answered_before_setup) << "the deletion answered while the session's set-up was still running";
  EXPECT_NE(deleted.find("result"), nullptr) << text(deleted);
  // Once the set-up has ended, nothing watches the deleted project.
  SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; });
  EXPECT_FALSE(file_sync->is_watching(fx.project_id));
  EXPECT_EQ(file_sync->watched_projects(), 0u);
  // The worktree goes only with the files.
  EXPECT_EQ(fs::exists(fx.worktree_of(session)), !GetParam().removes_folder);
  // The set-up's writes to the repository did not bring a removed folder back.
  EXPECT_EQ(fs::exists(fx.bare), !GetParam().removes_folder);
  file_sync->shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    BothDeletions, SetupDuringProjectDeletion,
    ::testing::Values(DeletionCase{"delete_project", R"({"id":{}})", false},
                      DeletionCase{"delete_project_with_cleanup", R"({"project_id":{},"delete_files":true})", true}),
    [](const ::testing::TestParamInfo<DeletionCase>& info) {
      return std::string(info.param.command == std::string_view("delete_project") ? "RowsOnly" : "WithFiles");
    });

// The project's init commands, allowed to run.
void allow_init_commands(SessionRemote& fx, std::vector<project_config::ProjectConfigCommand> commands) {
  project_config::ProjectConfig config;
  config.commands = std::move(commands);
  auto saved = projects::save_config_to_branch(fx.bare, config, "commands", environment::account_token(std::nullopt), {});
  ASSERT_TRUE(saved) << saved.error().display();
  auto allowed = fx.run(SessionRemote::request("set_project_code_consent", R"({"project_id":)" +
                                                                             json_string(fx.project_id) +
                                                                             R"(,"allowed":true})"))
                     .as_array()
                     .at(1);
  ASSERT_TRUE(result_of(allowed).find("granted")->as_bool()) << text(allowed);
}

// The ways a session ends while its init commands run.
struct EndCase {
  const char* name;
  const char* command;
  const char* params;  // `{}` is the project's id, or the session's
  bool takes_session;
};

class InitCommandsAtTheSessionsEnd : public ::testing::TestWithParam<EndCase> {
 protected:
  // The request that ends the session `session`.
  static std::string end_request(const SessionRemote& fx, const std::string& session) {
    std::string params = GetParam().params;
    params.replace(params.find("{}"), 2, json_string(GetParam().takes_session ? session : fx.project_id));
    return SessionRemote::request(GetParam().command, params);
  }
};

// A command that says it runs (its pid, written whole) and then stays;
// with `armed`, only once that file exists.
std::string staying_command(const fs::path& pid_file, const std::optional<fs::path>& armed = std::nullopt) {
  const std::string pid = "'" + pid_file.string() + "'";
  const std::string part = "'" + pid_file.string() + ".part'";
  const std::string stay = "echo $$ > " + part + " && mv " + part + " " + pid + " && exec sleep 300";
  if (!armed) return stay;
  const std::string flag = "'" + armed->string() + "'";
  return "if [ -e " + flag + " ]; then " + stay + "; fi; touch " + flag;
}

// The pid the command wrote; a command still running when the test ends is
// ended there, so that the test ends.
struct StayingProcess {
  pid_t pid = 0;
  bool alive = false;

  explicit StayingProcess(const fs::path& pid_file) { std::ifstream(pid_file) >> pid; }
  ~StayingProcess() {
    if (alive) ::kill(pid, SIGKILL);
  }
  // Ended and reaped.
  bool ended() {
    errno = 0;
    alive = ::kill(pid, 0) == 0 || errno != ESRCH;
    return !alive;
  }
};

TEST_P(InitCommandsAtTheSessionsEnd, TheRunningCommandEndsBeforeTheAnswerAndNoOtherStarts) {
  SessionRemote fx;
  const fs::path pid_file = fx.root() / "init.pid";
  const fs::path second = fx.root() / "second-ran";
  allow_init_commands(fx, {{"stay", staying_command(pid_file), "init", false},
                           {"second", "touch '" + second.string() + "'", "init", false}});

  auto created = fx.run(fx.create_step()).as_array().at(1);
  const std::string session = result_of(created).find("id")->as_string();
  ASSERT_TRUE(SessionRemote::eventually([&] { return fs::exists(pid_file); }, std::chrono::seconds(60)))
      << text(created);
  StayingProcess command(pid_file);
  ASSERT_GT(command.pid, 0);

  auto ended = fx.run(end_request(fx, session)).as_array().at(1);
  EXPECT_NE(ended.find("result"), nullptr) << text(ended);
  EXPECT_TRUE(command.ended()) << "the init command outlived its session";
  EXPECT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));
  EXPECT_FALSE(fs::exists(second)) << "an init command started after its session ended";
}

TEST_P(InitCommandsAtTheSessionsEnd, ASetupAboutToRunThemStopsAndTheEndWaitsForIt) {
  SessionRemote fx;
  const fs::path ran = fx.root() / "init-ran";
  allow_init_commands(fx, {{"setup", "touch '" + ran.string() + "'", "init", false}});
  HeldSetup held(LaunchPoint::setup_init, "waiting for its set-up to stop");
  Meeting& meeting = *held.meeting;

  auto created = fx.run(fx.create_step()).as_array().at(1);
  const std::string session = result_of(created).find("id")->as_string();
  ASSERT_TRUE(meeting.wait([](const Meeting& m) { return m.held; })) << text(created);

  bool answered_before_setup = false;
  auto ended = run_against_held_setup(fx, meeting, end_request(fx, session), answered_before_setup);
  EXPECT_FALSE(answered_before_setup) << "the session's end answered while its set-up could still start commands";
  EXPECT_NE(ended.find("result"), nullptr) << text(ended);
  EXPECT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));
  EXPECT_FALSE(fs::exists(ran)) << "an init command ran after its session ended";
}

INSTANTIATE_TEST_SUITE_P(
    EveryEnd, InitCommandsAtTheSessionsEnd,
    ::testing::Values(EndCase{"ProjectRows", "delete_project", R"({"id":{}})", false},
                      EndCase{"ProjectWithFiles", "delete_project_with_cleanup",
                              R"({"project_id":{},"delete_files":true})", false},
                      EndCase{"SessionDeleted", "delete_session", R"({"session_id":{},"delete_remote_branch":false})",
                              true},
                      EndCase{"SessionClosed", "close_session", R"({"session_id":{}})", true}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// The init commands run again on request end with the session as well.
TEST(RetriedInitCommands, EndWithTheirSession) {
  SessionRemote fx;
  const fs::path pid_file = fx.root() / "retry.pid";
  const fs::path first_run = fx.root() / "first-run-done";
  allow_init_commands(fx, {{"stay", staying_command(pid_file, first_run), "init", false}});

  auto created = fx.run(fx.create_step()).as_array().at(1);
  const std::string session = result_of(created).find("id")->as_string();
  ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; },
                                        std::chrono::seconds(60)));
  ASSERT_TRUE(fs::exists(first_run));
  const std::string id = R"({"session_id":)" + json_string(session) + "}";
  auto retried = fx.run(SessionRemote::request("retry_init_commands", id)).as_array().at(1);
  ASSERT_NE(retried.find("result"), nullptr) << text(retried);
  ASSERT_TRUE(SessionRemote::eventually([&] { return fs::exists(pid_file); }, std::chrono::seconds(60)));
  StayingProcess command(pid_file);
  ASSERT_GT(command.pid, 0);

  auto closed = fx.run(SessionRemote::request("close_session", id)).as_array().at(1);
  EXPECT_NE(closed.find("result"), nullptr) << text(closed);
  EXPECT_TRUE(command.ended()) << "the retried init command outlived its session";
}

// While the set-up after creation still runs the init commands, a request to
// run them again is refused in words: no second copy starts beside them.
TEST(RetriedInitCommands, AreRefusedWhileTheSetUpStillRunsThem) {
  SessionRemote fx;
  const fs::path pid_file = fx.root() / "setup.pid";
  allow_init_commands(fx, {{"stay", staying_command(pid_file), "init", false}});
  auto created = fx.run(fx.create_step()).as_array().at(1);
  const std::string session = result_of(created).find("id")->as_string();
  ASSERT_TRUE(SessionRemote::eventually([&] { return fs::exists(pid_file); }, std::chrono::seconds(60)))
      << text(created);
  StayingProcess command(pid_file);
  ASSERT_GT(command.pid, 0);

  const std::string id = R"({"session_id":)" + json_string(session) + "}";
  auto retried = fx.run(SessionRemote::request("retry_init_commands", id)).as_array().at(1);
  EXPECT_EQ(retried.find("result"), nullptr) << text(retried);
  EXPECT_NE(text(retried).find("The session's init commands are still running"), std::string::npos) << text(retried);
  auto closed = fx.run(SessionRemote::request("close_session", id)).as_array().at(1);
  EXPECT_NE(closed.find("result"), nullptr) << text(closed);
  EXPECT_TRUE(command.ended());
}

// An init command that starts something in the background and ends leaves
// it running; it ends with the session as well.
TEST(InitCommandsLeftRunning, EndWithTheirSession) {
  SessionRemote fx;
  const fs::path pid_file = fx.root() / "background.pid";
  const std::string pid = "'" + pid_file.string() + "'";
  allow_init_commands(fx, {{"watch", "sleep 300 >/dev/null 2>&1 & echo $! > " + pid + ".part && mv " + pid + ".part " + pid,
                            "init", false}});
  auto created = fx.run(fx.create_step()).as_array().at(1);
  const std::string session = result_of(created).find("id")->as_string();
  ASSERT_TRUE(SessionRemote::eventually([&] { return fs::exists(pid_file); }, std::chrono::seconds(60))) << text(created);
  ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; },
                                        std::chrono::seconds(60)));
  StayingProcess left(pid_file);
  ASSERT_GT(left.pid, 0);
  ASSERT_FALSE(left.ended()) << "the background process should run while its session does";

  const std::string id = R"({"session_id":)" + json_string(session) + "}";
  auto closed = fx.run(SessionRemote::request("close_session", id)).as_array().at(1);
  EXPECT_NE(closed.find("result"), nullptr) << text(closed);
  EXPECT_TRUE(SessionRemote::eventually([&] { return left.ended(); }, std::chrono::seconds(10)))
      << "what an init command left running outlived its session";
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
