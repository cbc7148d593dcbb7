/*
 * Checks what an agent is started with: the PATH put together from shim, tool and own folders, the
 * shell start files, git's safe directory entries and the instruction texts. Most tests take the
 * request from request_for, change the one part they are about and look at the command built from
 * it. The git tests use real repositories, since the answers come from a worktree's layout and its
 * HEAD.
 */
#include "agents/agent_command_line.hpp"

#include <gtest/gtest.h>

#include "agents/session_instructions.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::agents {
namespace {

namespace fs = std::filesystem;

// The base environment has a PATH of two folders, so the tests can tell added folders from
// inherited ones.
AgentCommandRequest request_for(std::string agent_type) {
  AgentCommandRequest request;
  request.command = "codex";
  request.cwd = "/tmp";
  request.agent_type = std::move(agent_type);
  request.shim_dir = fs::path("/home/u/.quaverlin/shims");
  request.tool_dirs = {"/t1", "/t2"};
  request.base_env = {{"PATH", "/a:/b"}, {"HOME", "/home/u"}};
  return request;
}

TEST(AgentCommandLine, ShimFolderThenToolFoldersThenOwnPath) {
  const auto command = build_agent_command_line(request_for("codex"));
  // PATH is searched from the left, so a program in the shim folder wins over one of the same name
  // further on.
  EXPECT_EQ(command.env.at("PATH"), "/home/u/.quaverlin/shims:/t1:/t2:/a:/b");
  EXPECT_EQ(command.env.at("GIT_TERMINAL_PROMPT"), "0");
  EXPECT_FALSE(command.env.contains("DISABLE_AUTOUPDATER"));
  EXPECT_EQ(command.env.at("HOME"), "/home/u");
}

TEST(AgentCommandLine, CallersPathReplacesTheBaseButNotTheShim) {
  auto request = request_for("claude-code");
  // Path in mixed case still replaces the inherited PATH, so /a:/b is gone while the shim and tool
  // folders stay in front. The caller's GIT_TERMINAL_PROMPT likewise wins over the default of 0.
  request.env = EnvMap{{"Path", "/x"}, {"GIT_TERMINAL_PROMPT", "1"}};
  const auto command = build_agent_command_line(request);
  EXPECT_EQ(command.env.at("PATH"), "/home/u/.quaverlin/shims:/t1:/t2:/x");
  EXPECT_EQ(command.env.at("GIT_TERMINAL_PROMPT"), "1");
  EXPECT_EQ(command.env.at("DISABLE_AUTOUPDATER"), "1");
}

TEST(AgentCommandLine, AFolderThatCannotGoIntoPathLeavesPathAlone) {
  auto request = request_for("codex");
  // A colon separates PATH entries and cannot be escaped, so this folder would be read as /has and
  // colon. The shim folder is then left out as well, not just the folder at fault.
  request.tool_dirs = {"/has:colon"};
  EXPECT_EQ(build_agent_command_line(request).env.at("PATH"), "/a:/b");
}

TEST(AgentCommandLine, InteractiveBashGetsTheStartFiles) {
  auto request = request_for("shell");
  request.command = "git-bash";
  request.start_files = ShellStartFiles{"/s/env.sh", "/s/rc.sh"};
  auto command = build_agent_command_line(request);
  EXPECT_TRUE(is_bash_program(command.program)) << command.program;
  // An interactive bash reads the file named by --rcfile. Shells started later without a prompt
  // read BASH_ENV instead, which is why both are set.
  EXPECT_EQ(command.args, (std::vector<std::string>{"--rcfile", "/s/rc.sh", "-i"}));
  EXPECT_EQ(command.env.at("BASH_ENV"), "/s/env.sh");
  EXPECT_EQ(command.env.at("ENV"), "/s/env.sh");
  // Arguments of the caller's own are passed on as they are, with no --rcfile or -i added.
  request.args = {"-c", "true"};
  EXPECT_EQ(build_agent_command_line(request).args, request.args);
}

// A worktree of a bare repository involves two folders, its own and the repository's, and each
// gets an entry.
TEST(AgentCommandLine, SafeDirectoriesAreNumberedAfterTheCountInForce) {
  quaverlin::testing::TempDir temp;
  auto repo = quaverlin::testing::RepoBuilder::init_bare(temp / "bare");
  quaverlin::testing::RepoBuilder::init(temp / "seed").commit_file("a", "a", "seed");
  quaverlin::testing::run_git(temp / "seed", {"push", (temp / "bare").string(), "main"});
  quaverlin::testing::run_git(temp / "bare", {"worktree", "add", (temp / "wt").string(), "main"});
  const auto canonical = [](const fs::path& p) { return fs::canonical(p).string(); };

  // Two settings are already in force, numbered 0 and 1, so the new ones take 2 and 3 and the
  // count becomes 4. That makes five entries: the count and two key and value pairs.
  const auto entries = git_safe_directory_env((temp / "wt").string(), std::nullopt, {{"GIT_CONFIG_COUNT", "2"}});
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"GIT_CONFIG_COUNT", "4"}));
  EXPECT_EQ(entries[1].first, "GIT_CONFIG_KEY_2");
  EXPECT_EQ(entries[2], (std::pair<std::string, std::string>{"GIT_CONFIG_VALUE_2", canonical(temp / "wt")}));
  EXPECT_EQ(entries[4], (std::pair<std::string, std::string>{"GIT_CONFIG_VALUE_3", canonical(temp / "bare")}));

  // A count that is not a number is taken as none, so numbering starts at 0. An ordinary
  // repository needs one folder only: the count and a single pair, three entries.
  const auto unreadable = git_safe_directory_env((temp / "seed").string(), EnvMap{{"git_config_count", "x"}}, {});
  ASSERT_EQ(unreadable.size(), 3u);
  EXPECT_EQ(unreadable[0].second, "1");
  EXPECT_EQ(unreadable[1].first, "GIT_CONFIG_KEY_0");
}

TEST(SessionInstructions, FixedTexts) {
  const auto session = session_instructions(true);
  const auto review = session_instructions(false);
  // The exact lengths pin the wording; a deliberate change to either text has to change its number
  // here too.
  EXPECT_EQ(session.size(), 1910u);
  EXPECT_EQ(review.size(), 1140u);
  EXPECT_TRUE(session.starts_with("You are working inside a Quaverlin session."));
  EXPECT_TRUE(review.starts_with("You are in a Quaverlin pull request review."));
  EXPECT_FALSE(session.ends_with('\n'));
}

TEST(SessionInstructions, LineIdAndReviewWorktreeFromHead) {
  quaverlin::testing::TempDir temp;
  auto repo = quaverlin::testing::RepoBuilder::init(temp / "r");
  repo.commit_file("a", "a", "one");
  struct Case {
    std::string head;
    std::optional<std::string> line;
  };
  for (const auto& c : {Case{"refs/quaverlin/sessions/0123456789abc/lines/main-2", "main-2"},
                        Case{"refs/quaverlin/sessions/0123456789abc/lines/a/b", "a/b"},
                        Case{"refs/quaverlin/sessions/0123456789abc", std::nullopt},
                        Case{"refs/heads/main", std::nullopt}}) {
    // git lets HEAD name a ref that does not exist, so no session refs have to be made. The line
    // id is all that follows lines/, slashes included: lines/a/b gives a/b.
    repo.git({"symbolic-ref", "HEAD", c.head});
    EXPECT_EQ(read_worktree_line_id(repo.path()), c.line) << c.head;
  }
  repo.git({"symbolic-ref", "HEAD", "refs/quaverlin/reviews/k/at"});
  EXPECT_TRUE(is_review_worktree(repo.path(), "k"));
  // The key is compared with its case. A folder that does not exist gives false, or no line id,
  // and not an exception.
  EXPECT_FALSE(is_review_worktree(repo.path(), "K"));
  EXPECT_FALSE(is_review_worktree(temp / "nothing", "k"));
  EXPECT_EQ(read_worktree_line_id(temp / "nothing"), std::nullopt);
}

}  // namespace
}  // namespace quaverlin::agents
