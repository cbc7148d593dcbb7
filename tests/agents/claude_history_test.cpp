#include "agents/claude_history.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/file_text.hpp"
#include "support/loopback_ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::agents {
namespace {

namespace fs = std::filesystem;

using quaverlin::testing::read_file;

// Claude Code's own rule: ASCII letters and digits are kept, anything else is
// one '-' per UTF-16 unit.
TEST(ClaudeHistory, ProjectFolderNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/me/my repo/w_1", "-home-me-my-repo-w-1"},
      {"/home/jane_doe/.quaverlin/w/ab", "-home-jane-doe--quaverlin-w-ab"},
      {"/w/a-b.c~d+e", "-w-a-b-c-d-e"},
      {"/w/caf\xc3\xa9", "-w-caf-"},
      {"/w/\xe2\x82\xac" "1", "-w--1"},
      {"/w/e\xf0\x9f\x98\x80z", "-w-e--z"},
      {"/w/bad\xff", "-w-bad-"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(claude_project_folder_name(path), name) << path;
}

TEST(ClaudeHistory, NormalisedForTheNewSessionAndFolder) {
  const std::string history =
      R"({"sessionId":"old","cwd":"/old","n":{"sessionId":"x"},"k":1})"
      "\n  \n"
      R"({"cwd":5,"m":[{"cwd":"/o"}]})"
      "\n";
  EXPECT_EQ(normalize_claude_code_history(history, "new", "/w"),
            R"({"sessionId":"new","cwd":"/w","n":{"sessionId":"new"},"k":1})"
            "\n"
            R"({"cwd":5,"m":[{"cwd":"/w"}]})"
            "\n");
  EXPECT_EQ(normalize_claude_code_history("{}\nnot json\n", "new", "/w"), std::nullopt);
}

TEST(ClaudeHistory, RestoredUnlessTheLogAlreadyBelongsHere) {
  quaverlin::testing::TempDir temp;
  quaverlin::testing::ScopedEnv env("HOME", temp.path().string());
  env.set("CLAUDE_CONFIG_DIR", std::nullopt);
  const std::vector<std::string> args{"--resume", "c1"};
  const std::string history = R"({"sessionId":"old","cwd":"/old"})" "\n";
  EXPECT_EQ(prepare_claude_code_history(args, "c1", "/w/tree", history), args);
  const fs::path log = temp / ".claude" / "projects" / "-w-tree" / "c1.jsonl";
  EXPECT_EQ(read_file(log), R"({"sessionId":"c1","cwd":"/w/tree"})" "\n");

  std::ofstream(log) << R"({"sessionId":"c1","cwd":"/w//tree/"})" << "\n" << "newer lines\n";
  prepare_claude_code_history(args, "c1", "/w/tree", history);
  EXPECT_TRUE(read_file(log).ends_with("newer lines\n")) << "a log of this worktree is kept";

  // A history that is not JSON is written as it was stored.
  std::ofstream(log) << R"({"sessionId":"c1","cwd":"/elsewhere"})" << "\n";
  prepare_claude_code_history(args, "c1", "/w/tree", "raw\n");
  EXPECT_EQ(read_file(log), "raw\n");
}

// The log is where the CLI keeps it: in the configuration folder it is told
// of, under the name of its working folder with every link resolved (the
// agent runs in the resolved worktree).
TEST(ClaudeHistory, TheLogIsUnderTheCliConfigFolderForTheResolvedWorktree) {
  quaverlin::testing::TempDir temp;
  quaverlin::testing::ScopedEnv env("HOME", temp.path().string());
  env.set("CLAUDE_CONFIG_DIR", (temp / "cfg").string());
  EXPECT_EQ(claude_code_log_path("/w/tree", "c1"), temp / "cfg" / "projects" / "-w-tree" / "c1.jsonl");
  fs::create_directories(temp / "real" / "tree");
  fs::create_directory_symlink(temp / "real", temp / "link");
  EXPECT_EQ(claude_code_log_path((temp / "link" / "tree").string(), "c1"),
            temp / "cfg" / "projects" / claude_project_folder_name((temp / "real" / "tree").string()) / "c1.jsonl");
}

// The pinned Claude Code CLI, offline in a scratch home: it writes the log of a
// new conversation before it reaches for the API, which refuses it at once,
// and the log is where the program looks for it (had it looked elsewhere, the
// next start would ask for the same new id and be refused).
TEST(RealClaudeCode, TheLogIsWhereTheCliWritesIt) {
  const fs::path claude = fs::path(AGENT_CLIS_DIR) / "node_modules" / ".bin" / "claude";
  if (!fs::exists(claude)) GTEST_SKIP() << "agent CLIs not installed; run scripts/install-deps.sh";
  quaverlin::testing::TempDir temp;
  quaverlin::testing::ScopedEnv env("HOME", (temp / "home").string());
  env.set("CLAUDE_CONFIG_DIR", std::nullopt);
  const fs::path worktree = temp / "jane_doe" / ".quaverlin" / "w_1 caf\xc3\xa9 \xf0\x9f\x98\x80";
  fs::create_directories(worktree);
  const std::string id = "11111111-2222-4333-8444-555555555555";
  platform::ProcessSpec spec;
  spec.program = claude.string();
  spec.args = {"-p", "hi", "--session-id", id};
  spec.cwd = worktree;
  spec.env_clear = true;
  spec.env = {{"PATH", "/usr/bin:/bin"},
              {"HOME", (temp / "home").string()},
              {"ANTHROPIC_API_KEY", "sk-ant-not-a-key"},
              {"ANTHROPIC_BASE_URL", fmt::format("http://127.0.0.1:{}", quaverlin::testing::free_port())},
              {"CLAUDE_CODE_MAX_RETRIES", "0"},
              {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
              {"DISABLE_AUTOUPDATER", "1"}};
  spec.timeout = std::chrono::seconds(60);
  const auto run = platform::run_process(spec);
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_FALSE(run->timed_out) << run->stderr_text;
  const auto log = claude_code_log_path(worktree.string(), id);
  ASSERT_TRUE(log);
  std::string folders;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(temp / "home" / ".claude" / "projects", ec)) {
    folders += entry.path().filename().string() + " ";
  }
  EXPECT_TRUE(fs::exists(*log)) << log->string() << "; the CLI's folders: " << folders << run->stderr_text;
}

}  // namespace
}  // namespace quaverlin::agents
