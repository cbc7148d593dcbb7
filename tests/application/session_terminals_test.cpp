// Terminals of real sessions over the web remote: a closed session is
// read-only, session answers carry the state of the session's terminal, and
// the end of a session's managed processes takes its domain down.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application/application_wiring.hpp"
#include "session_commands/session_remote_fixture.hpp"
#include "terminal/pty_manager.hpp"

namespace quaverlin::application {
namespace {

using session_commands::testing::error_of;
using quaverlin::testing::run_git;
using session_commands::testing::result_of;
using session_commands::testing::SessionRemote;
using session_commands::testing::text;
using web_remote::json_string;

// The bytes of `input` as the JSON array of byte values the rows take.
std::string bytes(std::string_view input) {
  std::string out = "[";
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(static_cast<unsigned char>(input[i]));
  }
  return out + "]";
}

// A session registry with one created session, and the application's
// terminal manager and process manager beside it.
struct SessionTerminals : SessionRemote {
  SessionTerminals() {
    auto sessions = manager;
    install_application_slots(state(), remote.app.env().data_dir());
    state().publish_sessions(sessions);
    const auto created = result_of(run(create_step()).as_array().at(1));
    id = created.find("id")->as_string();
    branch = created.find("branch_name")->as_string();
    worktree = worktree_of(id);
  }
  ~SessionTerminals() {
    if (auto terminals = state().terminals()) terminals->shutdown_all();
  }

  static std::string spawn(const std::string& terminal, const std::string& program, const std::string& cwd) {
    return request("pty_spawn", R"({"session_id":)" + json_string(terminal) + R"(,"command":)" + json_string(program) +
                                    R"(,"args":[],"cwd":)" + json_string(cwd) + R"(,"cols":80,"rows":24})");
  }
  static std::string write(const std::string& terminal, std::string_view input) {
    return request("pty_write", R"({"session_id":)" + json_string(terminal) + R"(,"data":)" + bytes(input) + "}");
  }

  std::string live(const std::string& terminal) { return state().terminals()->get_live_scrollback(terminal); }

  std::string id;
  std::string branch;
  std::filesystem::path worktree;
};

// A pull-request session whose branch is gone locally and from origin is
// closed: no terminal of it takes input, and its agent does not start again.
// The same session with its branch, or without a pull request, is writable.
TEST(SessionTerminals, ClosedSessionRefusesInputToEveryTerminal) {
  SessionTerminals fx;
  const std::string shell = fx.id + "::shell:1";
  const std::string refused = "Invalid operation: This session is read-only: its pull request was merged or closed.";
  fx.manager->update_session(fx.id, [](db::SessionRecord& r) { r.pr_number = 7; });
  // The branch still resolves in the project's repository: writable.
  run_git(fx.bare, {"update-ref", "refs/remotes/origin/" + fx.branch, "refs/heads/main"});
  auto open = fx.run(SessionTerminals::spawn(fx.id, "/bin/cat", fx.worktree.string()) + "," +
                     SessionTerminals::spawn(shell, "/bin/cat", fx.worktree.string()) + "," +
                     SessionTerminals::write(fx.id, "open-agent\n") + "," +
                     SessionTerminals::write(shell, "open-shell\n"))
                  .as_array();
  ASSERT_EQ(open.size(), 5U) << text(json::Value(open));
  for (std::size_t i = 1; i < open.size(); ++i) EXPECT_EQ(open[i].find("error"), nullptr) << text(open[i]);

  std::ofstream(fx.worktree / "pending.txt") << "pending\n";
  const std::string views =
      SessionRemote::request("get_workspace_status", R"({"session_id":)" + json_string(fx.id) + "}") + "," +
      SessionRemote::request("get_workspace_diff",
                             R"({"session_id":)" + json_string(fx.id) + R"(,"file_path":"pending.txt"})");
  auto before = fx.run(views).as_array();
  ASSERT_EQ(before.size(), 3U);
  EXPECT_NE(text(before[1]).find("pending.txt"), std::string::npos) << text(before[1]);
  EXPECT_NE(text(before[2]).find("pending"), std::string::npos) << text(before[2]);

  // Merged and deleted: gone from the local branches and from origin.
  run_git(fx.bare, {"update-ref", "-d", "refs/remotes/origin/" + fx.branch});
  run_git(fx.bare, {"update-ref", "-d", "refs/heads/" + fx.branch});
  auto closed = fx.run(SessionTerminals::write(fx.id, "closed-agent\n") + "," +
                       SessionTerminals::write(shell, "closed-shell\n") + "," +
                       SessionTerminals::spawn(fx.id + "::shell:2", "/bin/cat", fx.worktree.string()) + "," +
                       SessionRemote::request("is_session_closed_cmd", R"({"session_id":)" + json_string(fx.id) + "}") +
                       "," + views)
                    .as_array();
  ASSERT_EQ(closed.size(), 7U) << text(json::Value(closed));
  // Its workspace views show no pending work.
  EXPECT_EQ(text(result_of(closed[5])), R"({"changeCount":0,"hasPublishableWork":false,"changedFiles":[]})");
  EXPECT_EQ(text(result_of(closed[6])), "{}");
  EXPECT_EQ(error_of(closed[1]), refused);
  EXPECT_EQ(error_of(closed[2]), refused);
  EXPECT_EQ(error_of(closed[3]),
            "Invalid operation: This session is read-only: its pull request was merged or closed and the branch is "
            "no longer available.");
  EXPECT_EQ(text(result_of(closed[4])), "true");
  EXPECT_FALSE(fx.state().terminals()->contains(fx.id + "::shell:2"));

  // A session that neither published nor has a pull request is never closed.
  fx.manager->update_session(fx.id, [](db::SessionRecord& r) { r.pr_number.reset(); });
  auto reopened = fx.run(SessionTerminals::write(shell, "later-shell\n")).as_array();
  ASSERT_EQ(reopened.size(), 2U);
  EXPECT_EQ(reopened[1].find("error"), nullptr) << text(reopened[1]);

  ASSERT_TRUE(SessionRemote::eventually([&] { return fx.live(shell).find("later-shell") != std::string::npos; }));
  EXPECT_TRUE(SessionRemote::eventually([&] { return fx.live(fx.id).find("open-agent") != std::string::npos; }));
  // The refused input never reached either terminal.
  EXPECT_EQ(fx.live(fx.id).find("closed-agent"), std::string::npos) << fx.live(fx.id);
  EXPECT_EQ(fx.live(shell).find("closed-shell"), std::string::npos) << fx.live(shell);
}

// The key right after the branch went or came back is judged by the
// repository as it is then: the answer a terminal keeps between keys never
// outlives a change of the refs, loose or packed, made by another program.
TEST(SessionTerminals, TheNextKeyFollowsTheBranchAtOnce) {
  SessionTerminals fx;
  const std::string origin_ref = "refs/remotes/origin/" + fx.branch;
  const std::string local_ref = "refs/heads/" + fx.branch;
  fx.manager->update_session(fx.id, [](db::SessionRecord& r) { r.pr_number = 7; });
  run_git(fx.bare, {"update-ref", origin_ref, "refs/heads/main"});
  auto spawned = fx.run(SessionTerminals::spawn(fx.id, "/bin/cat", fx.worktree.string())).as_array();
  ASSERT_EQ(spawned.size(), 2U);
  ASSERT_EQ(spawned[1].find("error"), nullptr) << text(spawned[1]);

  struct Step {
    const char* what;
    std::vector<std::vector<std::string>> commands;
    bool refused;
  };
  const std::vector<Step> steps = {
      {"on origin", {}, false},
      {"merged and deleted", {{"update-ref", "-d", origin_ref}, {"update-ref", "-d", local_ref}}, true},
      {"pushed again", {{"update-ref", origin_ref, "refs/heads/main"}}, false},
      {"packed", {{"pack-refs", "--all"}}, false},
      {"pruned from the packed refs", {{"update-ref", "-d", origin_ref}}, true},
      {"a local branch again", {{"update-ref", local_ref, "refs/heads/main"}}, false},
  };
  for (const auto& step : steps) {
    for (const auto& command : step.commands) run_git(fx.bare, command);
    // Two keys in a row: the first finds the change, the second what the
    // first left behind.
    auto replies = fx.run(SessionTerminals::write(fx.id, "k") + "," + SessionTerminals::write(fx.id, "k")).as_array();
    ASSERT_EQ(replies.size(), 3U) << step.what;
    for (std::size_t i = 1; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].find("error") != nullptr, step.refused) << step.what << ": " << text(replies[i]);
    }
  }
}

// Session answers carry the state of the session's agent terminal: null
// without one (a further shell of the session does not count), the
// detected state while it runs, null again once it was killed.
TEST(SessionTerminals, SessionAnswersCarryTheTerminalState) {
  SessionTerminals fx;
  const std::string get = SessionRemote::request("get_session", R"({"session_id":)" + json_string(fx.id) + "}");
  const std::string list = SessionRemote::request("list_sessions", "{}");
  auto states = [&](const std::string& step) {
    auto replies = fx.run(step + "," + get + "," + list).as_array();
    EXPECT_EQ(replies.size(), 4U) << text(json::Value(replies));
    if (replies.size() != 4U) return std::string();
    EXPECT_EQ(replies[1].find("error"), nullptr) << text(replies[1]);
    const auto& listed = result_of(replies[3]).as_array();
    EXPECT_EQ(listed.size(), 1U);
    return text(*result_of(replies[2]).find("pty_state")) + "/" + text(*listed.at(0).find("pty_state"));
  };
  EXPECT_EQ(states(SessionTerminals::spawn(fx.id + "::shell:1", "/bin/cat", fx.worktree.string())), "null/null");
  // A stand-in agent that asks for permission and waits.
  const std::string agent = R"({"session_id":)" + json_string(fx.id) +
                            R"(,"command":"/bin/sh","args":["-c","sleep 0.2; printf 'Run the tests? [Y/n] '; exec cat"],)"
                            R"("cwd":)" + json_string(fx.worktree.string()) + R"(,"cols":80,"rows":24})";
  EXPECT_EQ(states(SessionRemote::request("pty_spawn", agent)), R"("working"/"working")");
  ASSERT_TRUE(SessionRemote::eventually(
      [&] { return fx.state().terminals()->get_agent_status(fx.id) == terminal::AgentState::permission; }));
  EXPECT_EQ(states(SessionRemote::request("pty_get_state", R"({"session_id":)" + json_string(fx.id) + "}")),
            R"("permission"/"permission")");
  EXPECT_EQ(states(SessionRemote::request("pty_kill", R"({"session_id":)" + json_string(fx.id) + "}")),
            "null/null");
}

// An agent whose process ended: the session's answers say it exited and
// how, by its exit code or the signal that ended it.
TEST(SessionTerminals, SessionAnswersSayHowTheAgentEnded) {
  SessionTerminals fx;
  const std::string get = SessionRemote::request("get_session", R"({"session_id":)" + json_string(fx.id) + "}");
  auto answer = [&] {
    auto replies = fx.run(get).as_array();
    const auto& session = result_of(replies.at(1));
    return text(*session.find("pty_state")) + " " + text(*session.find("pty_exit"));
  };
  EXPECT_EQ(answer(), "null null");
  struct Case {
    const char* script;
    const char* expected;
  };
  for (const Case& c : {Case{"exit 3", R"("exited" {"exit_code":3,"signal":null})"},
                        Case{"kill -TERM $$", R"("exited" {"exit_code":null,"signal":15})"}}) {
    const std::string agent = R"({"session_id":)" + json_string(fx.id) + R"(,"command":"/bin/sh","args":["-c",)" +
                              json_string(c.script) + R"(],"cwd":)" + json_string(fx.worktree.string()) +
                              R"(,"cols":80,"rows":24})";
    auto spawned = fx.run(SessionRemote::request("pty_spawn", agent)).as_array();
    ASSERT_EQ(spawned.at(1).find("error"), nullptr) << text(spawned.at(1));
    ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().terminals()->exit_status(fx.id).has_value(); }));
    EXPECT_EQ(answer(), c.expected) << c.script;
    fx.run(SessionRemote::request("pty_kill", R"({"session_id":)" + json_string(fx.id) + "}"));
  }
}

}  // namespace
}  // namespace quaverlin::application
