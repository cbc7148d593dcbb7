#include "agents/opencode_session.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "support/file_text.hpp"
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

}  // namespace
}  // namespace quaverlin::agents
