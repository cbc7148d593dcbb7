/*
 * Covers the one-shot agent runs that write commit messages and checkpoint titles: building the
 * prompt, choosing arguments for each agent type, running the program and cleaning its answer.
 * Shell scripts play the agents in most runs; they check their own arguments, input and folder
 * from inside and exit with a code that tells which check failed. Two tests start the real CLIs
 * without an account, to show that they accept the arguments. The pure text functions are checked
 * on fixed strings.
 */
#include "agents/agent_messages.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The script needs its execute permission, since it is started directly as the agent's program.
void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

TEST(AgentMessages, CleaningKeepsTheFirstUsableLine) {
  struct Case {
    std::string output;
    std::string expected;
  };
  // Fences, the label, quotes, backticks and terminal colours all go. The list markers pin an
  // order: dashes are stripped first, however many, then a star. So "- * Add cache" loses both,
  // while "* - Add cache" loses only the star and keeps its dash.
  for (const auto& c : {Case{"```\nCommit message: \"Fix login\"\n```", "Fix login"},
                        Case{"- * Add cache", "Add cache"},
                        Case{"* - Add cache", "- Add cache"},
                        Case{"- - - Tidy up", "Tidy up"},
                        Case{"Subject line\n\nLonger body", "Subject line"},
                        Case{"\x1b[1m`Bold`\x1b[0m", "Bold"},
                        Case{"```\n\n```", ""}}) {
    EXPECT_EQ(clean_generated_commit_message(c.output), c.expected) << c.output;
  }
}

TEST(AgentMessages, FallbacksAndPromptArguments) {
  EXPECT_EQ(fallback_squash_message({}, {}), "Update changes");
  EXPECT_EQ(fallback_squash_message({std::nullopt, "feature/login"}, {}), "login");
  // A title wins over the commit subjects and is trimmed.
  EXPECT_EQ(fallback_squash_message({" Title "}, {"b", "a"}), "Title");
  // Subjects are passed newest first, so the last one is the oldest and is taken.
  EXPECT_EQ(fallback_squash_message({}, {"newest", " oldest "}), "oldest");
  EXPECT_EQ(fallback_publish_commit_message({std::nullopt, "feature/"}), "");
  // For publishing, the linked issue's title wins over both the title and the branch.
  EXPECT_EQ(fallback_publish_commit_message({"t", "b", " Issue "}), "Issue");
  EXPECT_EQ(fallback_publish_commit_message({}), "Update");

  // The agent type is claude-code; claude is only the name of its program and is refused.
  EXPECT_EQ(agent_prompt_args("claude", "P", "/s").error().text(),
            "Agent type 'claude' cannot generate a commit message automatically.");

  // The subjects go in newest first and come out numbered from the oldest, so "second", "first"
  // turns into 1. first and 2. second. A missing title or branch is replaced by fixed words.
  const auto squash = build_squash_message_prompt({}, "main", {"second", "first"});
  EXPECT_NE(squash.find("Session title: Untitled session\nBranch: unknown\nBase branch: main\n"), std::string::npos);
  EXPECT_TRUE(squash.ends_with("Commit subjects, oldest first:\n1. first\n2. second\n"));
  const auto publish = build_publish_commit_message_prompt({"T", "b", "Issue", 7}, "main", {{"edit", " body "}}, {});
  EXPECT_NE(publish.find("Linked issue title: Issue\nLinked PR number: #7"), std::string::npos);
  // The body is trimmed and indented by three spaces, which lines it up behind "1. ".
  EXPECT_NE(publish.find("1. edit\n   body\n"), std::string::npos);
  EXPECT_TRUE(publish.ends_with("(no upstream history available)\n"));
}

// The prompt holds text others wrote and the run is outside the sandbox:
// every agent type is started with no tool to act with and no MCP server.
TEST(AgentMessages, EveryAgentTypeRunsWithoutTools) {
  using Args = std::vector<std::string>;
  auto claude = agent_prompt_args("claude-code", "P", "/s");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->args, (Args{"-p", "--dangerously-skip-permissions", "--tools", "", "--strict-mcp-config"}));
  EXPECT_TRUE(claude->env.empty() && claude->files.empty());

  auto codex = agent_prompt_args("codex", "P", "/s");
  ASSERT_TRUE(codex);
  // The last argument, a dash, makes codex exec read the prompt from standard input. The
  // repository check is skipped because the run happens in an empty scratch folder, which is no
  // repository.
  EXPECT_EQ(codex->args, (Args{"-c", "check_for_update_on_startup=false", "-a", "never", "exec", "-s", "read-only",
                               "--disable", "shell_tool", "--disable", "multi_agent", "-c", "web_search=\"disabled\"",
                               "--ignore-rules", "--skip-git-repo-check", "-"}));

  auto gemini = agent_prompt_args("gemini-cli", "P", "/s");
  ASSERT_TRUE(gemini);
  // Gemini has its tools taken away by a policy file, passed both as admin policy and as ordinary
  // policy.
  EXPECT_EQ(gemini->args, (Args{"-p", "", "--approval-mode", "default", "--extensions", "none", "--admin-policy",
                                "/s/deny-all-tools.toml", "--policy", "/s/deny-all-tools.toml"}));
  // The policy is returned as a path and its text, not written here; it has to be on disk before
  // the CLI starts, as the arguments already name it.
  ASSERT_EQ(gemini->files.size(), 1u);
  EXPECT_EQ(gemini->files[0].first, fs::path("/s/deny-all-tools.toml"));
  EXPECT_EQ(gemini->files[0].second, "[[rule]]\ntoolName = \"*\"\ndecision = \"deny\"\npriority = 999\n");

  auto opencode = agent_prompt_args("opencode", "P", "/s");
  ASSERT_TRUE(opencode);
  EXPECT_EQ(opencode->args, (Args{"run", "--agent", "quaverlin-message"}));
  EXPECT_EQ(opencode->env.at("OPENCODE_DISABLE_PROJECT_CONFIG"), "1");
  // The settings travel in the environment, so no file is needed. The agent defined here must have
  // the name given to --agent above, and tools are denied twice, for that agent and for the whole
  // run.
  EXPECT_EQ(opencode->env.at("OPENCODE_CONFIG_CONTENT"),
            R"({"agent":{"quaverlin-message":{"mode":"primary","description":"Writes one commit message",)"
            R"("permission":"deny"}},"default_agent":"quaverlin-message","permission":"deny"})");

  // Never on the command line, which every local user can read.
  for (const auto* args : {&*claude, &*codex, &*gemini, &*opencode}) EXPECT_EQ(args->stdin_text, "P");

  // A title run names its own model and does without --dangerously-skip-permissions, which the
  // commit message run passes.
  auto title = title_command_for_agent("claude-code", "P");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->args, (Args{"-p", "--model", "claude-haiku-4-5", "--tools", "", "--strict-mcp-config"}));
}

TEST(AgentMessages, AnAgentWritesTheMessageInAPrivateFolder) {
  quaverlin::testing::TempDir temp;
  // As the real CLI does in a folder that is neither a repository nor trusted.
  write_script(temp / "codex",
               "case \" $* \" in *' --skip-git-repo-check '*) ;; *)\n"
               "  echo 'Not inside a trusted directory and --skip-git-repo-check was not specified.' >&2; exit 1;; esac\n"
               "prompt=$(cat)\n"
               "case \"$prompt\" in *'Commit subjects'*) ;; *) exit 3;; esac\n"
               "[ \"$CI\" = 1 ] && [ \"$NO_COLOR\" = 1 ] || exit 4\n"
               "[ -z \"$(ls -A)\" ] || exit 6\n"
               "pwd > " + (temp / "ran-in").string() + "\n"
               "printf 'Commit message: \"Speed up the reader\"\\nbody\\n'\n");
  // The prompt comes from the real builder because the script looks for 'Commit subjects' in it.
  // Exit codes tell the failures apart: 1 for the missing flag, 3 for the prompt, 4 for CI or
  // NO_COLOR, 6 for a folder that is not empty.
  auto message = generate_commit_message_with_agent({"codex", (temp / "codex").string()},
                                                    build_squash_message_prompt({}, "main", {"a"}));
  ASSERT_TRUE(message) << message.error().text();
  // The script prints a label, quotes and a second line; what comes back has been through the same
  // cleaning as above.
  EXPECT_EQ(*message, "Speed up the reader");
  std::string folder;
  // The script noted where it ran in a file outside its scratch folder, the only way to know that
  // path once the folder is gone.
  std::getline(std::ifstream(temp / "ran-in"), folder);
  EXPECT_FALSE(fs::exists(folder)) << "the agent's scratch folder is removed";

  write_script(temp / "claude",
               "[ $# = 5 ] && [ \"$3\" = --tools ] && [ -z \"$4\" ] && [ \"$5\" = --strict-mcp-config ] || exit 5\n"
               "echo 'Add retries'\n");
  auto claude = generate_commit_message_with_agent({"claude-code", (temp / "claude").string()}, "P");
  ASSERT_TRUE(claude) << claude.error().text();
  EXPECT_EQ(*claude, "Add retries");

  // Each in an empty folder, the settings of its run beside it; the folder above is removed.
  write_script(temp / "gemini",
               "[ $# = 10 ] && [ \"$7\" = --admin-policy ] && [ \"$9\" = --policy ] && [ \"${10}\" = \"$8\" ] || exit 5\n"
               "[ -z \"$(ls -A)\" ] && [ \"$(dirname \"$8\")\" = \"$(dirname \"$(pwd)\")\" ] || exit 6\n"
               "grep -qx 'decision = \"deny\"' \"$8\" || exit 7\n"
               "dirname \"$8\" > " + (temp / "gemini-ran-in").string() + "\n"
               "echo 'Add retries'\n");
  // The tenth argument needs braces in the script, as $10 would mean $1 followed by a 0. The grep
  // shows that the policy file is already written when the CLI starts.
  auto gemini = generate_commit_message_with_agent({"gemini-cli", (temp / "gemini").string()}, "P");
  ASSERT_TRUE(gemini) << gemini.error().text();
  EXPECT_EQ(*gemini, "Add retries");
  std::getline(std::ifstream(temp / "gemini-ran-in"), folder);
  // What was noted is the folder above the working one, so its absence covers the policy file too.
  // An empty line would mean the script never wrote its note, and fails as well.
  EXPECT_FALSE(folder.empty() || fs::exists(folder));
  write_script(temp / "opencode",
               "[ \"$*\" = 'run --agent quaverlin-message' ] && [ \"$OPENCODE_DISABLE_PROJECT_CONFIG\" = 1 ] || exit 5\n"
               "case \"$OPENCODE_CONFIG_CONTENT\" in *'\"quaverlin-message\":{'*'\"permission\":\"deny\"'*) ;; *) exit 6;; esac\n"
               "[ -z \"$(ls -A)\" ] && [ \"$NO_COLOR\" = 1 ] || exit 7\n"
               "echo 'Add retries'\n");
  auto opencode = generate_commit_message_with_agent({"opencode", (temp / "opencode").string()}, "P");
  ASSERT_TRUE(opencode) << opencode.error().text();

  write_script(temp / "failing", "echo 'quota exceeded' >&2; exit 1\n");
  // What the program wrote to standard error becomes the reason, and the agent type is named, not
  // the program, which here is called failing.
  EXPECT_EQ(generate_commit_message_with_agent({"gemini-cli", (temp / "failing").string()}, "P").error().text(),
            "gemini-cli could not generate a commit message: quota exceeded");
  // Sleeps far longer than the 300 ms allowed below, so only the time limit can end the run.
  write_script(temp / "hanging", "sleep 30\n");
  EXPECT_EQ(generate_commit_message_with_agent({"opencode", (temp / "hanging").string()}, "P", 300ms).error().text(),
            "Timed out while generating a commit message.");
}

// The pinned Codex, with no account, takes the arguments, gets past its folder
// check and stops at signing in.
TEST(AgentMessages, TheRealCodexAcceptsTheScratchFolder) {
  const fs::path codex = fs::path(AGENT_CLIS_DIR) / "node_modules" / ".bin" / "codex";
  if (!fs::exists(codex)) GTEST_SKIP() << "agent CLIs not installed; run scripts/install-deps.sh";
  quaverlin::testing::TempDir temp;
  quaverlin::testing::ScopedEnv env("HOME", (temp / "home").string());
  env.set("CODEX_HOME", (temp / "codex-home").string());
  // A key or server address from the caller's environment could let the run sign in or reach a
  // model, and the expected failure would not come.
  for (const char* name : {"OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL"}) env.set(name, std::nullopt);
  fs::create_directories(temp / "codex-home");
  auto message = generate_commit_message_with_agent({"codex", codex.string()}, "P", 60s);
  ASSERT_FALSE(message) << *message;
  // A refused folder would fail with this text. Getting as far as "Not logged in" shows that the
  // arguments and the folder were both accepted.
  EXPECT_EQ(message.error().text().find("Not inside a trusted directory"), std::string::npos) << message.error().text();
  EXPECT_NE(message.error().text().find("codex could not generate a commit message"), std::string::npos)
      << message.error().text();
  EXPECT_NE(message.error().text().find("Not logged in"), std::string::npos) << message.error().text();
}

// The pinned Gemini CLI, with no account, takes the arguments and the run's
// policy without a complaint and stops at signing in.
TEST(AgentMessages, TheRealGeminiAcceptsTheDenyAllPolicy) {
  const fs::path gemini = fs::path(AGENT_CLIS_DIR) / "node_modules" / ".bin" / "gemini";
  if (!fs::exists(gemini)) GTEST_SKIP() << "agent CLIs not installed; run scripts/install-deps.sh";
  quaverlin::testing::TempDir temp;
  quaverlin::testing::ScopedEnv env("HOME", (temp / "home").string());
  // Each of these could choose another way to sign in or bring in system settings, and the run
  // would stop somewhere else.
  for (const char* name : {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_GENAI_USE_GCA",
                           "GOOGLE_CLOUD_PROJECT", "GEMINI_CLI_SYSTEM_SETTINGS_PATH"}) {
    env.set(name, std::nullopt);
  }
  fs::create_directories(temp / "home");
  auto message = generate_commit_message_with_agent({"gemini-cli", gemini.string()}, "P", 60s);
  ASSERT_FALSE(message) << *message;
  const auto& text = message.error().text();
  EXPECT_NE(text.find("gemini-cli could not generate a commit message: Please set an Auth method"), std::string::npos)
      << text;
  // The first letter is left off so that both Policy and policy are caught, in whatever complaint
  // the CLI might print.
  EXPECT_EQ(text.find("olicy"), std::string::npos) << text;
}

TEST(CheckpointTitles, PromptAndParsing) {
  const auto prompt = build_title_prompt("DIFF", {});
  // The position pins the length of the fixed text in front of the conversation, so rewording the
  // prompt changes this number.
  EXPECT_EQ(prompt.find("(no recent conversation)"), 287u);
  EXPECT_TRUE(prompt.ends_with("\n\nDiff to summarize:\nDIFF\n"));
  EXPECT_NE(build_title_prompt("D", {"a", "b"}).find("a\n---\nb"), std::string::npos);

  auto both = parse_title_output("Title: Fix login\nDescription: Handles empty passwords.\n");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->title, "Fix login");
  EXPECT_EQ(both->description, "Handles empty passwords.");
  // The label is found in any case and anywhere in the line, and all that follows it is kept: here
  // the closing asterisks, and below even a title: in the middle of a description line.
  EXPECT_EQ(parse_title_output("**TITLE:** Add cache")->title, "** Add cache");
  EXPECT_EQ(parse_title_output("DESCRIPTION: the title: shows more")->title, "shows more");
  // The later TITLE line has nothing behind it and undoes the first, so no title is left. The
  // count covers the whole output: 8 characters, a newline and 6 more make 15.
  EXPECT_EQ(parse_title_output("TITLE: a\nTITLE:").error().text(),
            "could not parse agent output: no TITLE line in response (got 15 chars)");
  EXPECT_EQ(records::to_json(CheckpointTitle{"t", ""}), R"({"title":"t","description":""})");
}

TEST(CheckpointTitles, GeneratedByClaudeCodeOnly) {
  quaverlin::testing::TempDir temp;
  // The program is looked up by name this time, so the folder with the script comes first; the
  // system folders stay for the cat and ls it calls.
  quaverlin::testing::ScopedEnv env("PATH", (temp / "bin").string() + ":/usr/bin:/bin");
  write_script(temp / "bin" / "claude",
               "[ $# = 6 ] && [ \"$3 $4\" = 'claude-haiku-4-5 --tools' ] && [ -z \"$5\" ] || exit 5\n"
               "[ \"$6\" = --strict-mcp-config ] || exit 5\n"
               "case \"$(cat)\" in *'Diff to summarize:'*diff*) ;; *) exit 8;; esac\n"
               // Never in the worktree (whose agent settings would apply), nor let through the git guard.
               "[ \"$(pwd -P)\" != \"$(cd " + temp.path().string() + " && pwd -P)\" ] && [ -z \"$(ls -A)\" ] || exit 6\n"
               "[ -z \"$QUAVERLIN_GIT_SHIM_INVOKED\" ] || exit 7\n"
               "echo 'TITLE: Add retries'; echo 'DESCRIPTION: Retries flaky fetches.'\n");
  // The six arguments are those of title_command_for_agent, and the diff arrives on standard input
  // inside the prompt. The script exits with 5 for wrong arguments, 8 for the prompt, 6 for the
  // folder and 7 for the git guard's variable.
  auto title = generate_checkpoint_title("claude-code", "diff", {"x"});
  ASSERT_TRUE(title) << title.error().text();
  EXPECT_EQ(title->title, "Add retries");
  // Codex can write commit messages but not titles, so its type is turned down with an error.
  EXPECT_EQ(generate_checkpoint_title("codex", "diff", {}).error().text(),
            "agent type codex not supported for title generation");
}

}  // namespace
}  // namespace quaverlin::agents
