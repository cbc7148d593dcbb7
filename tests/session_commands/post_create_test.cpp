// A new session's worktree runs the project's init commands only under the
// project's code consent; without it the session's log names the setting.

#include <gtest/gtest.h>

#include "environment/credentials.hpp"
#include "projects/config_branch.hpp"
#include "session_remote_fixture.hpp"

namespace quaverlin::session_commands::testing {
namespace {

namespace fs = std::filesystem;

// One project is taken through three states of consent: never granted, granted, and granted before
// its commands changed. The commands are saved to the project's config branch, sessions are then
// created through fx.run, and the outcome is read from the session:log event and from the files
// that the commands leave in the worktree. The grant has to come before the create step it is
// meant to cover.
project_config::ProjectConfig config_with(std::vector<project_config::ProjectConfigCommand> commands) {
  project_config::ProjectConfig config;
  config.commands = std::move(commands);
  return config;
}

// The assertion returns only from this helper: a failed save marks the test as failed, but the
// caller goes on.
void save(SessionRemote& fx, const project_config::ProjectConfig& config) {
  auto saved = projects::save_config_to_branch(fx.bare, config, "commands",
                                               environment::account_token(std::nullopt), {});
  ASSERT_TRUE(saved) << saved.error().display();
}

TEST(InitCommands, RunOnlyWithTheProjectsConsentAndAskAgainWhenTheyChange) {
  SessionRemote fx;
  // The three commands leave different traces: a file for the init command that works, a line on
  // stderr and exit code 2 for the one that fails, and a file that must not appear for the startup
  // command.
  const auto setup = project_config::ProjectConfigCommand{"setup", "echo ran > init-ran.txt", "init", false};
  const auto fails = project_config::ProjectConfigCommand{"check", "echo missing tool >&2; exit 2", "init", false};
  const auto server = project_config::ProjectConfigCommand{"server", "touch server-ran.txt", "startup", false};
  save(fx, config_with({setup, fails, server}));
  // The object is left open so that a request can either close it or append its own field first.
  const std::string project = R"({"project_id":)" + json_string(fx.project_id);

  // A cloned project starts without consent: nothing runs, the log says why.
  auto results = fx.run(fx.create_step() + R"(,{"op":"await_event","conn":"a","event":"session:log"},)" +
                        SessionRemote::request("get_project_code_consent", project + "}"))
                     .as_array();
  const std::string refused_id = result_of(results[1]).find("id")->as_string();
  const auto& refusal = *results[2].find("payload");
  EXPECT_EQ(refusal.find("sessionId")->as_string(), refused_id);
  EXPECT_NE(refusal.find("log")->find("line")->as_string().find("'allow_environment_commands'"), std::string::npos)
      << text(refusal);
  EXPECT_FALSE(result_of(results[3]).find("granted")->as_bool());
  EXPECT_FALSE(fs::exists(fx.worktree_of(refused_id) / "init-ran.txt"));

  // Allowed: the init commands run in order, a failure reaches the log.
  results = fx.run(SessionRemote::request("set_project_code_consent", project + R"(,"allowed":true})") + "," +
                   fx.create_step() + R"(,{"op":"await_event","conn":"a","event":"session:log"})")
                .as_array();
  EXPECT_TRUE(result_of(results[1]).find("granted")->as_bool());
  const std::string allowed_id = result_of(results[2]).find("id")->as_string();
  const auto& failure = *results[3].find("payload");
  EXPECT_EQ(failure.find("sessionId")->as_string(), allowed_id);
  // The line carries the command's name and its stderr text, without the exit code.
  EXPECT_EQ(failure.find("log")->find("line")->as_string(), "Init command 'check' failed: missing tool");
  EXPECT_EQ(failure.find("log")->find("stream")->as_string(), "exit");
  // The file is polled for, because the commands run apart from the answer to the create step.
  EXPECT_TRUE(SessionRemote::eventually([&] { return fs::exists(fx.worktree_of(allowed_id) / "init-ran.txt"); }));
  EXPECT_FALSE(fs::exists(fx.worktree_of(allowed_id) / "server-ran.txt"));

  // Changed commands need the consent again.
  save(fx, config_with({setup, fails, server, {"more", "echo more", "init", false}}));
  results = fx.run(SessionRemote::request("get_project_code_consent", project + "}")).as_array();
  // Nobody withdrew the consent: one added command is enough to turn it back to false.
  EXPECT_FALSE(result_of(results[1]).find("granted")->as_bool());
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
