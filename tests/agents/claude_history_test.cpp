#include "agents/claude_history.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::agents {
namespace {

namespace fs = std::filesystem;

using quaverlin::testing::read_file;

TEST(ClaudeHistory, ProjectFolderNames) {
  EXPECT_EQ(claude_project_folder_name("/home/me/my repo/w_1"), "-home-me-my-repo-w_1");
  EXPECT_EQ(claude_project_folder_name("/w/caf\xc3\xa9"), "-w-caf-");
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

}  // namespace
}  // namespace quaverlin::agents
