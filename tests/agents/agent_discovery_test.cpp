/*
 * Looks for agent programs in a made-up home, with HOME, XDG_DATA_HOME and PATH all pointing into
 * a temporary folder. Programs are added step by step, and the same lookups are repeated to show
 * which place wins.
 */
#include "agents/agent_discovery.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::agents {
namespace {

namespace fs = std::filesystem;

// Without the execute permission the file would not count as a program.
void make_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, fs::perms::owner_all);
}

TEST(AgentDiscovery, PathFirstThenTheUsersToolFolders) {
  quaverlin::testing::TempDir temp;
  quaverlin::testing::ScopedEnv env;
  env.set("HOME", temp.path().string());
  env.set("XDG_DATA_HOME", (temp / "data").string());
  env.set("PATH", (temp / "path").string());
  make_program(temp / ".local" / "bin" / "claude");
  make_program(temp / "go" / "bin" / "codex");
  fs::create_directories(temp / ".cargo");  // no bin folder: left out
  // Only the user's folders that exist are listed. The PATH folder is not among them, though
  // find_cli_binary searches it too.
  EXPECT_EQ(agent_binary_search_dirs(), (std::vector<fs::path>{temp / ".local" / "bin", temp / "go" / "bin"}));
  EXPECT_EQ(find_cli_binary("claude"), (temp / ".local" / "bin" / "claude").string());

  // The copy in .local/bin is still there, so this shows that PATH wins over it.
  make_program(temp / "path" / "claude");
  EXPECT_EQ(find_cli_binary("claude"), (temp / "path" / "claude").string());
  EXPECT_EQ(find_cli_binary("opencode"), std::nullopt);

  const auto presets = builtin_agent_presets();
  ASSERT_EQ(presets.size(), 3u);
  EXPECT_EQ(records::to_json(presets[2]),
            R"({"id":"opencode","name":"OpenCode","description":"OpenCode AI coding agent","command":"opencode",)"
            R"("args":[],"available":false})");
  // A program that was found gives the preset its full path as command; OpenCode above, not found,
  // keeps the bare name.
  EXPECT_TRUE(presets[1].available);
  EXPECT_EQ(presets[1].command, (temp / "go" / "bin" / "codex").string());
}

TEST(AgentDiscovery, OnlyExecutableFilesCount) {
  quaverlin::testing::TempDir temp;
  std::ofstream(temp / "plain") << "x";
  EXPECT_FALSE(is_executable_path(""));
  EXPECT_FALSE(is_executable_path(temp / "plain"));
  // Folders usually carry execute bits as well, so checking the permission alone would let this
  // one through.
  EXPECT_FALSE(is_executable_path(temp.path()));
  make_program(temp / "tool");
  EXPECT_TRUE(is_executable_path(temp / "tool"));
}

}  // namespace
}  // namespace quaverlin::agents
