// The message proposals over the web remote, for a cloned project's session
// whose worktree has commits on top of "main": the pull-request autofill from
// the commits and the size of the change, the squash and publish messages
// from a stand-in agent CLI, and the local messages when it fails.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "checkpoint_commands/checkpoint_fixture.hpp"
#include "db/session_state.hpp"
#include "environment/git_cli.hpp"
#include "git_messages/git_message_commands.hpp"
#include "git_messages/git_messages.hpp"
#include "json/write.hpp"

namespace quaverlin::git_messages {
namespace {

namespace fs = std::filesystem;
using checkpoint_commands::kSessionId;

// Each test gets its own fixture object from gtest, so the commits, the agent row and the command
// table are built anew for it. A test shapes the session with commit() and agent(), asks through
// call(), and compares the whole JSON answer as one string by way of text().
class GitMessageCommands : public ::testing::Test {
 protected:
  GitMessageCommands() { register_git_message_commands(table); }

  // Leaves the file committed on the worktree's current branch, by one git process to stage it and
  // a second to commit it. An ASSERT that fails in here ends only this helper: the test is marked
  // as failed but its body goes on.
  void commit(const std::string& file, const std::string& content, const std::string& message) {
    fx.write(file, content);
    for (std::vector<std::string> args : {std::vector<std::string>{"add", "--", file},
                                          std::vector<std::string>{"commit", "-q", "-m", message}}) {
      environment::GitRun run;
      run.cwd = fx.worktree;
      // The author comes with the command, so a machine with no git identity can commit too. git
      // reads -c only ahead of the subcommand, which is why the real arguments are appended after
      // these.
      run.args = {"-c", "user.name=T", "-c", "user.email=t@example.com"};
      run.args.insert(run.args.end(), args.begin(), args.end());
      auto out = environment::run_git(run);
      // Tells a git that could not be run, which has only an error, from one that ran and failed,
      // whose own stderr is the useful text.
      ASSERT_TRUE(out && out->success()) << (out ? out->stderr_text : out.error().text());
    }
  }
  // An agent configuration for the session whose program prints `answer`
  // (with its standard input kept in "prompt") and ends with `code`.
  void agent(const std::string& agent_type, const std::string& answer, int code = 0) {
    const fs::path program = fx.root() / "agent.sh";
    // The answer stands between single quotes in the script, so it may hold backticks and double
    // quotes but no single quote. '%s' prints it as it is and adds no newline. The temporary
    // stream closes at the end of this statement, so the program is complete on disk before it can
    // be run.
    std::ofstream(program) << "#!/bin/sh\ncat > \"" << (fx.root() / "prompt").string() << "\"\nprintf '%s' '" << answer
                           << "'\nexit " << code << "\n";
    // A file made by a stream has no execute permission, and the script could not be started
    // without it.
    fs::permissions(program, fs::perms::owner_all);
    auto db = fx.state().db().get().value();
    const std::string path = program.string();
    const db::Param params[] = {db::Param(agent_type), db::Param(path)};
    // The row's id is fixed, so the first call in a test inserts it and later calls change its
    // type and path in place. A test can thus swap the agent midway.
    ASSERT_TRUE(db::execute_write(db, "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                      "updated_at) VALUES ('agent', 'Agent', ?1, ?2, 'now', 'now') ON CONFLICT(id) "
                                      "DO UPDATE SET agent_type = excluded.agent_type, "
                                      "executable_path = excluded.executable_path",
                                  params));
  }
  // Holds the input of the latest run only, as the script truncates the file each time. It is
  // absent until an agent has run, which the squash test uses as its proof that none did.
  std::string prompt() const { return quaverlin::testing::read_file(fx.root() / "prompt"); }
  commands::RemoteAnswer call(const std::string& name, json::Object params = {}) {
    // Replaces a session_id already in params, so a test that needs another session has to
    // dispatch on the table itself.
    params.insert_or_assign("session_id", kSessionId);
    return table.dispatch_web_remote(fx.state(), name, json::Value(std::move(params)));
  }
  // Gives a failed call a readable text as well, so a comparison shows the error instead of
  // reading a value that is not there.
  static std::string text(const commands::RemoteAnswer& answer) {
    return answer ? json::to_string(*answer) : "error: " + answer.error();
  }

  checkpoint_commands::CheckpointRemote fx;
  commands::CommandTable table;
};

TEST_F(GitMessageCommands, AutofillTakesTheOneCommitOrTheSessionTitleAndCountsTheChange) {
  auto none = call("generate_pr_autofill");
  // No commits and no title: the branch's last segment, and only the size.
  EXPECT_EQ(text(none), R"({"title":"x","description":"\n---\n0 files changed, 0 insertions(+), 0 deletions(-)\n"})");
  commit("login.txt", "checks empty passwords\n", "Check empty passwords");
  auto one = call("generate_pr_autofill");
  EXPECT_EQ(text(one), R"({"title":"Check empty passwords","description":"## Changes\n\n- Check empty passwords\n\n)"
                       R"(---\n1 file changed, 1 insertion(+), 0 deletions(-)\n"})");
  // The size is that of the whole change against main, not a sum over commits. Here login.txt goes
  // from one line to two other lines, which commit by commit would be 3 insertions and 1 deletion;
  // main has no such file, so the answer is 2 and 0.
  commit("login.txt", "a\nb\n", "Split the check");
  auto two = call("generate_pr_autofill");
  EXPECT_EQ(text(two), R"({"title":"x","description":"## Changes\n\n- Split the check\n- Check empty )"
                       R"(passwords\n\n---\n1 file changed, 2 insertions(+), 0 deletions(-)\n"})");
  // Work not committed yet counts too: it goes with the checkpoint saved
  // before the pull request is opened.
  fx.write("login.txt", "a\nb\nc\n");
  // An untracked file in a new folder counts as well: three lines in login.txt and one here make 2
  // files and 4 insertions.
  fx.write("notes/new.txt", "new\n");
  EXPECT_NE(text(call("generate_pr_autofill")).find("2 files changed, 4 insertions(+), 0 deletions(-)"), std::string::npos)
      << text(call("generate_pr_autofill"));
  // The singular is used for exactly 1. Zero takes the plural, and a part that is zero is still
  // printed.
  EXPECT_EQ(diff_stats_line(1, 1, 1), "1 file changed, 1 insertion(+), 1 deletion(-)");
  EXPECT_EQ(diff_stats_line(2, 0, 3), "2 files changed, 0 insertions(+), 3 deletions(-)");
  auto unknown = table.dispatch_web_remote(fx.state(), "generate_pr_autofill",
                                           json::Value(json::Object{{"session_id", "no-such-session"}}));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("Session not found"), std::string::npos) << unknown.error();
}

TEST_F(GitMessageCommands, SquashAsksTheAgentOnlyForSeveralCommitsAndFallsBackWhenItFails) {
  auto empty = call("generate_squash_message");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("There are no unpublished commits to summarize."), std::string::npos);

  // The answer is wrapped as a chatty agent might do it: a code fence that is never closed, a
  // label and quotes. The message expected from it below is the bare subject.
  agent("codex", "```\nCommit message: \"Harden the login\"\n");
  commit("login.txt", "one\n", "Check empty passwords");
  EXPECT_EQ(text(call("generate_squash_message")), R"({"message":"Check empty passwords","generated":false})");
  EXPECT_FALSE(fs::exists(fx.root() / "prompt")) << "no agent runs for one commit";

  commit("login.txt", "two\n", "Split the check");
  EXPECT_EQ(text(call("generate_squash_message")), R"({"message":"Harden the login","generated":true})");
  // The prompt numbers the subjects oldest first, while the autofill's description lists the
  // newest first.
  EXPECT_NE(prompt().find("Commit subjects, oldest first:\n1. Check empty passwords\n2. Split the check"),
            std::string::npos)
      << prompt();

  // The local message of several commits without a session title: the oldest.
  agent("codex", "quota exceeded", 1);
  EXPECT_EQ(text(call("generate_squash_message")), R"({"message":"Check empty passwords","generated":false})");
  // This program would end with 0 and print usable text, so the local message below comes from the
  // agent type and not from a failed run.
  agent("some-agent", "never asked");
  EXPECT_EQ(text(call("generate_squash_message")), R"({"message":"Check empty passwords","generated":false})");
}

TEST_F(GitMessageCommands, PublishReturnsTheStoredMessageUnlessAskedAgainThenTheAgentsOrTheFallback) {
  commit("login.txt", "one\n", "Check empty passwords");
  fx.write("form.txt", "guarded\n");
  const std::string target = checkpoint_commands::save_checkpoint(fx, "Guard the login form");
  auto params = [&](bool regenerate) {
    return json::Object{{"target_checkpoint_id", target}, {"regenerate", regenerate}};
  };
  agent("claude-code", "Guard the login form against empty passwords\n");
  EXPECT_EQ(text(call("generate_publish_commit_message", params(false))),
            R"({"message":"Guard the login form against empty passwords","generated":true,"source":"agent"})");
  EXPECT_NE(prompt().find("Checkpoints in this publish (oldest first):\n1. "), std::string::npos) << prompt();
  EXPECT_NE(prompt().find("Last commits on base 'main' for style reference:\n1. "), std::string::npos) << prompt();

  {
    auto db = fx.state().db().get().value();
    // The white space around the text shows that a stored message comes back byte for byte, while
    // the agent's answer above lost its final newline.
    auto written = db::write_session_last_publish_commit_message(db, kSessionId, std::string("  Kept as typed \n"));
    ASSERT_TRUE(written) << written.error().text();
  }
  EXPECT_EQ(text(call("generate_publish_commit_message", params(false))),
            R"({"message":"  Kept as typed \n","generated":false,"source":"stored"})");
  agent("claude-code", "", 3);
  // Asking again passes over the stored message even when the agent then fails: the answer is the
  // local message, not "Kept as typed".
  EXPECT_EQ(text(call("generate_publish_commit_message", params(true))),
            R"({"message":"x","generated":false,"source":"fallback"})");

  // A message is still stored at this point, and regenerate keeps it from being the answer. The
  // error repeats the id as it was given.
  auto bad = call("generate_publish_commit_message",
                  json::Object{{"target_checkpoint_id", "not-an-id"}, {"regenerate", true}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("target_checkpoint_id not-an-id is not a valid git oid"), std::string::npos)
      << bad.error();
}

}  // namespace
}  // namespace quaverlin::git_messages
