// The desktop's checkpoint title proposal: the session's agent (a stand-in
// `claude` first on PATH) is asked once with the session's diff and the
// answer's two lines become the title; anything that goes wrong is none.

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "checkpoint_commands/checkpoint_fixture.hpp"
#include "checkpoint_commands/checkpoint_title.hpp"
#include "environment/copied_files.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

namespace fs = std::filesystem;

class CheckpointTitleTest : public ::testing::Test {
 protected:
  // A `claude` that keeps its arguments and its standard input and prints `answer`.
  void fake_claude(const std::string& answer, int code = 0) {
    const fs::path bin = fx.root() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "claude") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (bin / "args").string() << "\"\n"
                                  << "cat > \"" << (bin / "stdin").string() << "\"\n"
                                  << "printf '" << answer << "'\nexit " << code << "\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    path.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  }
  void use_agent(const std::string& agent_type) {
    auto record = fx.state().sessions()->get_session_state(kSessionId);
    ASSERT_TRUE(record);
    record->agent_type = agent_type;
    fx.state().sessions()->put_session(*record);
  }
  void SetUp() override { use_agent("claude-code"); }
  std::string asked() { return quaverlin::testing::read_file(fx.root() / "bin" / "args"); }
  std::string prompt() { return quaverlin::testing::read_file(fx.root() / "bin" / "stdin"); }
  std::optional<commands::CommandAnswer> invoke(const std::string& session_id) {
    return checkpoint_table()->invoke(fx.state(), "generate_checkpoint_title",
                                      commands::InvokePayload(json::Value(json::Object{{"sessionId", session_id}})));
  }

  CheckpointRemote fx;
  quaverlin::testing::ScopedEnv path;
};

TEST_F(CheckpointTitleTest, TheAgentsTwoLinesBecomeTheTitleWithTheDiffInThePrompt) {
  fx.write("login.txt", "checks empty passwords\n");
  // An uncommitted secret: the model may see it, other local users may not
  // (a command line is theirs to read).
  fx.write("config.txt", "API_KEY=S3CRET\n");
  quaverlin::testing::run_git(fx.worktree, {"add", "config.txt"});
  // A stored .env the program copied in, staged by the agent: its values
  // never go to the model (nor on a command line).
  fx.write(".env", "API_TOKEN=never-in-the-prompt\n");
  ASSERT_TRUE(environment::record_copied_file(fx.worktree, ".env"));
  quaverlin::testing::run_git(fx.worktree, {"add", "-f", ".env"});
  fake_claude("Title: Fix login\\nDescription: Handles empty passwords.\\n");
  auto answer = invoke(kSessionId);
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->json : "no row");
  EXPECT_EQ(answer->json, R"({"title":"Fix login","description":"Handles empty passwords."})");
  const std::string args = asked();
  // No built-in tool and no MCP server for a prompt others may have written.
  EXPECT_EQ(args, "-p\n--model\nclaude-haiku-4-5\n--tools\n\n--strict-mcp-config\n");
  const std::string text = prompt();
  EXPECT_NE(text.find("Diff to summarize:"), std::string::npos) << text;
  EXPECT_NE(text.find("+API_KEY=S3CRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("never-in-the-prompt"), std::string::npos) << text;
}

TEST_F(CheckpointTitleTest, NoneWhenTheAgentFailsOrTheSessionIsUnknown) {
  fake_claude("no title here\\n");
  auto unparsed = invoke(kSessionId);
  ASSERT_TRUE(unparsed && unparsed->ok);
  EXPECT_EQ(unparsed->json, "null");
  fake_claude("TITLE: x\\n", 3);
  EXPECT_EQ(invoke(kSessionId)->json, "null");
  EXPECT_EQ(invoke("00000000-0000-0000-0000-000000000000")->json, "null");
  // Only Claude Code is asked: another agent's session gets none, and no program runs.
  fake_claude("TITLE: x\\n");
  std::filesystem::remove(fx.root() / "bin" / "args");
  use_agent("codex");
  EXPECT_EQ(invoke(kSessionId)->json, "null");
  EXPECT_FALSE(fs::exists(fx.root() / "bin" / "args"));
  // The web remote has no such command: it would run a program on this machine.
  EXPECT_EQ(checkpoint_table()
                ->dispatch_web_remote(fx.state(), "generate_checkpoint_title",
                                      json::Value(json::Object{{"session_id", std::string(kSessionId)}}))
                .error(),
            "Not available in web remote mode");
}

TEST(CheckpointTitleDiff, ALongDiffIsCutAtACharacterBoundaryAndMarked) {
  const std::string marker = "\n... (diff truncated for title generation)\n";
  EXPECT_EQ(truncate_diff_for_title("short", 10), "short");
  // "é" is two bytes: a cut inside it backs off to its first byte.
  EXPECT_EQ(truncate_diff_for_title("abcé", 4), "abc" + marker);
  EXPECT_EQ(truncate_diff_for_title("abcdef", 4), "abcd" + marker);
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands
