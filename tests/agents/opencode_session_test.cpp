#include "agents/opencode_session.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "support/file_text.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::agents {
namespace {

namespace fs = std::filesystem;

using quaverlin::testing::read_file;

// A stand-in for the OpenCode CLI that keeps imported sessions in a folder.
class OpenCodeTest : public ::testing::Test {
 protected:
  OpenCodeTest() {
    env.set("PATH", (temp / "bin").string() + ":/usr/bin:/bin");
    env.set("HOME", temp.path().string());
    fs::create_directories(temp / "bin");
    fs::create_directories(store);
    std::ofstream(temp / "bin" / "opencode")
        << "#!/bin/sh\n"
        << "store=" << store.string() << "\n"
        << "case \"$1\" in\n"
        << "  --version) echo ' 1.2.3 ';;\n"
        << "  export) [ -f \"$store/$2\" ] && cat \"$store/$2\" || { echo 'not found' >&2; exit 1; };;\n"
        << "  import) id=$(sed -n 's/.*\"id\":\"\\([^\"]*\\)\".*/\\1/p' \"$2\"); cp \"$2\" \"$store/$id\"; "
           "pwd > \"$store/$id.cwd\";;\n"
        << "  session) rm -f \"$store/$3\";;\n"
        << "  hang) sleep 20; echo done;;\n"
        << "esac\n";
    fs::permissions(temp / "bin" / "opencode", fs::perms::owner_all);
  }

  quaverlin::testing::TempDir temp;
  fs::path store = temp / "store";
  quaverlin::testing::ScopedEnv env;
};

TEST_F(OpenCodeTest, SeedingMakesAnEmptySessionKnown) {
  const std::string id = generate_opencode_session_id();
  ASSERT_EQ(id.size(), 30u);
  EXPECT_TRUE(id.starts_with("ses_"));
  EXPECT_FALSE(opencode_session_exists(id));
  fs::create_directories(temp / "wt");
  ASSERT_EQ(seed_opencode_session(id, temp / "wt"), std::nullopt);
  EXPECT_TRUE(opencode_session_exists(id));
  auto document = json::parse(read_file(store / id));
  ASSERT_TRUE(document);
  const json::Value* info = document->find("info");
  EXPECT_EQ(info->find("version")->as_string(), "1.2.3");
  EXPECT_EQ(info->find("directory")->as_string(), (temp / "wt").string());
  EXPECT_TRUE(document->find("messages")->as_array().empty());
  EXPECT_EQ(read_file(store / (id + ".cwd")), (temp / "wt").string() + "\n");

  ASSERT_EQ(clear_native_agent_history("opencode", id, temp / "wt"), std::nullopt);
  EXPECT_FALSE(opencode_session_exists(id));
}

TEST_F(OpenCodeTest, WithoutTheCliNothingRuns) {
  env.set("PATH", "/nonexistent");
  EXPECT_EQ(run_opencode_cli({"--version"}, std::nullopt).error, "OpenCode binary not found");
  EXPECT_EQ(import_opencode_session("{}", temp.path()), "OpenCode binary not found");
}

TEST_F(OpenCodeTest, ACliThatDoesNotEndIsEndedAndReportedAsAnError) {
  // Session creation runs it under the project's lock: it must not wait forever.
  const auto run = run_opencode_cli({"hang"}, std::nullopt, std::chrono::milliseconds(300));
  EXPECT_FALSE(run.output) << run.output->stdout_text;
  EXPECT_EQ(run.error, "run opencode [\"hang\"]: timed out");
}

TEST_F(OpenCodeTest, NativeHistoriesOfCodexAndClaudeAreCleared) {
  env.set("CODEX_HOME", (temp / "codex").string());
  fs::create_directories(temp / "codex" / "sessions" / "2025" / "01" / "01");
  const fs::path rollout = temp / "codex" / "sessions" / "2025" / "01" / "01" / "rollout-x-t1.jsonl";
  const fs::path other = temp / "codex" / "sessions" / "rollout-x-t2.jsonl";
  std::ofstream(rollout) << "x";
  std::ofstream(other) << "x";
  ASSERT_EQ(clear_native_agent_history("codex", "t1", "/w"), std::nullopt);
  EXPECT_FALSE(fs::exists(rollout));
  EXPECT_TRUE(fs::exists(other));

  const fs::path log = temp / ".claude" / "projects" / "-w" / "c1.jsonl";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << "x";
  ASSERT_EQ(clear_native_agent_history("claude-code", "c1", "/w"), std::nullopt);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(clear_native_agent_history("claude-code", "c1", "/w"), std::nullopt) << "already gone counts as deleted";
}

// The pinned OpenCode CLI, in scratch home folders: what the program runs
// before an agent starts (possibly sandboxed) never loads the worktree's own
// configuration, whose plugins are the repository's code.
TEST(RealOpenCode, PreparingASessionRunsNoneOfTheRepositorysPlugins) {
  const fs::path real = fs::path(AGENT_CLIS_DIR) / "node_modules" / "opencode-linux-x64" / "bin" / "opencode";
  if (!fs::exists(real)) GTEST_SKIP() << "agent CLIs not installed; run scripts/install-deps.sh";
  quaverlin::testing::TempDir temp;
  quaverlin::testing::ScopedEnv env;
  fs::create_directories(temp / "bin");
  fs::create_symlink(real, temp / "bin" / "opencode");
  env.set("PATH", (temp / "bin").string() + ":/usr/bin:/bin");
  env.set("HOME", (temp / "home").string());
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    env.set(name, (temp / name).string());
  }
  for (const char* name : {"OPENCODE_CONFIG", "OPENCODE_CONFIG_DIR", "OPENCODE_CONFIG_CONTENT",
                           "OPENCODE_DISABLE_PROJECT_CONFIG", "OPENCODE_PURE"}) {
    env.set(name, std::nullopt);
  }
  const fs::path marker = temp / "plugin-ran";
  const std::string plugin = "import fs from \"fs\";\n"
                             "export const Mark = async () => {\n"
                             "  fs.appendFileSync(" +
                             ::testing::PrintToString(marker.string()) +
                             ", process.argv.join(\" \") + \"\\n\");\n"
                             "  return {};\n"
                             "};\n";
  auto repo = quaverlin::testing::RepoBuilder::init(temp / "repo");
  repo.commit_file(".opencode/plugin/mark.js", plugin, "a plugin");

  const std::string id = random_opencode_session_id();
  ASSERT_EQ(seed_opencode_session(id, repo.path()), std::nullopt);
  EXPECT_TRUE(opencode_session_exists(id));
  ASSERT_EQ(clear_native_agent_history("opencode", id, repo.path()), std::nullopt);
  EXPECT_FALSE(opencode_session_exists(id));
  EXPECT_FALSE(fs::exists(marker)) << read_file(marker);
  EXPECT_EQ(repo.git({"status", "--porcelain", "--ignored"}), "") << "the worktree is left as it was";
}

}  // namespace
}  // namespace quaverlin::agents
