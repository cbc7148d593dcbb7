// An agent started for real in a session terminal: its environment, the git
// shim in front of git, and its state followed through its prompts.
#include "agents/agent_start.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agents/claude_history.hpp"
#include "agents/codex_session.hpp"
#include "agents/git_shim_install.hpp"
#include "agents/session_agent_settings.hpp"
#include "db/cli_session_ids.hpp"
#include "events/event_bus.hpp"
#include "events/event_emitter.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

class Events {
 public:
  // Terminal output is read from the terminals' streams, as web-remote clients read it.
  explicit Events(events::EventEmitter& emitter)
      : listening_(emitter.terminal_output().listen([this](const std::shared_ptr<events::TerminalStream>& stream) {
          std::lock_guard lock(readers_mutex_);
          readers_.push_back(stream->attach({}));
        })),
        receiver_(emitter.bus().subscribe()) {}

  // Reads until `done` or the time runs out.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      take_output();
      auto got = receiver_.recv_for(std::min(left, std::chrono::milliseconds(10)));
      if (!got.is_event()) continue;
      const auto& e = got.event();
      if (e.event == "session:state_changed") {
        auto payload = json::parse(e.payload);
        states.push_back(payload->find("state")->as_string());
      }
    }
    return true;
  }

  bool saw_state(const std::string& state) const {
    return std::find(states.begin(), states.end(), state) != states.end();
  }

  std::string output;
  std::vector<std::string> states;

 private:
  void take_output() {
    std::lock_guard lock(readers_mutex_);
    for (const auto& reader : readers_) {
      while (auto read = reader->take(1 << 20)) output += read->bytes;
    }
  }

  std::mutex readers_mutex_;
  std::vector<std::shared_ptr<events::TerminalReader>> readers_;
  std::unique_ptr<events::TerminalOutputHub::Listening> listening_;
  events::EventReceiver receiver_;
};

class AgentStartTest : public ::testing::Test {
 protected:
  AgentStartTest() {
    env.set("QUAVERLIN_HOME", (temp / "home").string());
    fs::create_directories(temp / "offer");
    fs::copy_file(GIT_SHIM_PROGRAM, temp / "offer" / "quaverlin_git_shim");
    env.set("QUAVERLIN_GIT_SHIM_DIR", (temp / "offer").string());
    auto repo = quaverlin::testing::RepoBuilder::init(temp / "wt");
    repo.commit_file("a.txt", "a", "one");
    repo.git({"update-ref", "refs/quaverlin/sessions/0123456789abc/lines/main", "HEAD"});
    repo.git({"symbolic-ref", "HEAD", "refs/quaverlin/sessions/0123456789abc/lines/main"});
    ptys.set_app(&emitter);
    context.ptys = &ptys;
    context.app = &emitter;
    context.data_dir = temp / "data";
    context.tool_dirs = [this] { return std::vector<fs::path>{temp / "bin"}; };
    context.session_info = [](std::string_view) {
      return std::optional<AgentSessionInfo>{AgentSessionInfo{std::nullopt, std::nullopt, "feature/x", "main"}};
    };
  }
  ~AgentStartTest() override { ptys.shutdown_all(); }

  PtySpawnArgs args_for(std::string command, std::string agent_type) {
    PtySpawnArgs args;
    args.session_id = "0123456789abc";
    args.command = std::move(command);
    args.cwd = (temp / "wt").string();
    args.worktree_path = args.cwd;
    args.agent_type = std::move(agent_type);
    args.cols = 120;
    args.rows = 30;
    return args;
  }

  // A script line that keeps the agent's arguments in temp/argv-<name>,
  // NUL-separated, written whole.
  [[nodiscard]] std::string argv_recorder(const std::string& name) const {
    const fs::path out = temp / ("argv-" + name);
    return "printf '%s\\0' \"$@\" > '" + out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() +
           "'\n";
  }
  // Claude Code and Codex as scripts that keep their arguments, first on
  // the PATH.
  void use_recording_agents() {
    const char* path = std::getenv("PATH");
    env.set("PATH", (temp / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    write_script(temp / "bin" / "claude", argv_recorder("claude"));
    write_script(temp / "bin" / "codex", argv_recorder("codex"));
  }

  quaverlin::testing::ScopedEnv env;
  quaverlin::testing::TempDir temp;
  events::EventEmitter emitter;
  terminal::PtyManager ptys;
  AgentStartContext context;
};

TEST_F(AgentStartTest, AgentGetsItsContextTheShimFirstAndGitCommitIsRefused) {
  write_script(temp / "bin" / "fake-agent",
               "echo \"SID=$QUAVERLIN_SESSION_ID MODE=$QUAVERLIN_MODE TYPE=$QUAVERLIN_AGENT_TYPE "
               "LINE=$QUAVERLIN_LINE_ID BRANCH=$QUAVERLIN_BRANCH BASE=$QUAVERLIN_BASE_BRANCH\"\n"
               "echo \"PATH=$PATH\"\n"
               "echo \"GIT=$(command -v git)\"\n"
               "git commit -m x\n"
               "echo \"commit-status=$?\"\n"
               "git status --short >/dev/null; echo \"status-status=$?\"\n"
               "sleep 30\n");
  Events log(emitter);
  auto started = spawn_session_pty(context, args_for("fake-agent", "fake"));
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(*started, PtySpawnOutcome::spawned);
  ASSERT_TRUE(log.wait_until([&] { return log.output.find("status-status=") != std::string::npos; }))
      << log.output;

  const fs::path shims = temp / "home" / "shims";
  EXPECT_NE(log.output.find("SID=0123456789abc MODE=session TYPE=fake LINE=main BRANCH=feature/x BASE=main"),
            std::string::npos)
      << log.output;
  EXPECT_NE(log.output.find("PATH=" + shims.string() + ":" + (temp / "bin").string() + ":"), std::string::npos)
      << log.output;
  EXPECT_NE(log.output.find("GIT=" + (shims / "git").string()), std::string::npos) << log.output;
  EXPECT_NE(log.output.find("Quaverlin: 'git commit' is not allowed in a Quaverlin workspace."), std::string::npos);
  EXPECT_NE(log.output.find("Use the `create_checkpoint` MCP tool"), std::string::npos);
  EXPECT_NE(log.output.find("commit-status=2"), std::string::npos) << log.output;
  EXPECT_NE(log.output.find("status-status=0"), std::string::npos) << log.output;

  // A second start of a running terminal starts nothing.
  auto again = spawn_session_pty(context, args_for("fake-agent", "fake"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, PtySpawnOutcome::already_attached);
}

// The session's shell is an interactive bash that reads the user's own
// ~/.bashrc, which may put another folder holding git in front of PATH (a
// package manager's, a version manager's): the shim comes first again after
// it, whether the start named the shell's type or, as older pages and other
// callers do, named none.
TEST_F(AgentStartTest, TheSessionsShellFindsTheShimsGitAfterTheUsersBashrc) {
  const fs::path user_home = temp / "user-home";
  const fs::path own_git = temp / "own-git";
  write_script(own_git / "git", "echo 'the real git'\n");
  fs::create_directories(user_home);
  std::ofstream(user_home / ".bashrc") << "export PATH='" << own_git.string() << "':\"$PATH\"\n";
  env.set("HOME", user_home.string());
  const fs::path shims = temp / "home" / "shims";
  const std::string shell = "0123456789abc::shell:1";

  for (const std::optional<std::string>& agent_type :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"shell"}}) {
    const std::string label = "type " + ::testing::PrintToString(agent_type);
    Events log(emitter);
    auto args = args_for("bash", "");
    args.session_id = shell;
    args.agent_type = agent_type;
    auto started = spawn_session_pty(context, args);
    ASSERT_TRUE(started) << label << ": " << started.error().text();
    // The typed line echoes "GIT=$(command ...": only the answer names a folder.
    ASSERT_TRUE(ptys.write(shell, "echo \"GIT=$(command -v git)\"\r", true));
    ASSERT_TRUE(log.wait_until([&] { return log.output.find("GIT=/") != std::string::npos; })) << label << log.output;
    EXPECT_NE(log.output.find("GIT=" + (shims / "git").string()), std::string::npos) << label << log.output;
    ASSERT_TRUE(ptys.kill(shell)) << label;
  }
}

TEST_F(AgentStartTest, StateFollowsTheCliThroughItsPrompts) {
  write_script(temp / "bin" / "fake-cli",
               "printf 'Thinking about the task\\n'\n"
               "printf 'Apply the change? [y/N] '\n"
               "read answer\n"
               "echo \"answer=$answer\"\n"
               "echo 'applied the change'\n"
               "sleep 30\n");
  Events log(emitter);
  ASSERT_TRUE(spawn_session_pty(context, args_for("fake-cli", "codex")));
  ASSERT_TRUE(log.wait_until([&] { return log.saw_state("permission"); })) << log.output;
  EXPECT_EQ(ptys.get_agent_status("0123456789abc"), terminal::AgentState::permission);

  ASSERT_TRUE(ptys.write("0123456789abc", "y\r", true));
  ASSERT_TRUE(log.wait_until(
      [&] { return log.output.find("applied the change") != std::string::npos && log.saw_state("working"); }));
  // Quiet for two seconds after its last line: the turn is over.
  ASSERT_TRUE(log.wait_until([&] { return !log.states.empty() && log.states.back() == "idle"; }, 5s))
      << ::testing::PrintToString(log.states);
  EXPECT_EQ(ptys.turn_counters("0123456789abc")->agent_turn_seq, 1u);
}

TEST_F(AgentStartTest, StartAnnouncesTheDetectorsStateToEveryView) {
  write_script(temp / "bin" / "quiet-cli", "sleep 30\n");
  Events log(emitter);
  ASSERT_TRUE(spawn_session_pty(context, args_for("quiet-cli", "codex")));
  ASSERT_TRUE(log.wait_until([&] { return !log.states.empty(); }));
  EXPECT_EQ(log.states.front(), terminal::reported_agent_state(ptys, "0123456789abc").value());
  EXPECT_EQ(log.states.front(), "working");
}

TEST_F(AgentStartTest, APromptIsSeenInABatchHoldingBytesThatAreNotUtf8) {
  write_script(temp / "bin" / "latin1-cli", "printf '\\377 Apply the change? [y/N] '\nsleep 30\n");
  Events log(emitter);
  ASSERT_TRUE(spawn_session_pty(context, args_for("latin1-cli", "codex")));
  ASSERT_TRUE(log.wait_until([&] { return log.saw_state("permission"); }))
      << log.output << ::testing::PrintToString(log.states);
}

TEST_F(AgentStartTest, Refusals) {
  auto args = args_for("fake-agent", "fake");
  args.cwd = "   ";
  auto empty = spawn_session_pty(context, args);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().starts_with("Cannot start the agent: the session has no working directory."));
  args.cwd = (temp / "gone").string();
  auto missing = spawn_session_pty(context, args);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("Cannot start the agent: the session's working directory does not"));
  args = args_for("fake-agent", "fake");
  args.sandboxed = true;
  auto sandboxed = spawn_session_pty(context, args);
  ASSERT_FALSE(sandboxed);
  EXPECT_TRUE(sandboxed.error().text().starts_with("Sandbox not available on this platform")) << sandboxed.error().text();
  EXPECT_FALSE(ptys.contains("0123456789abc"));
}

TEST_F(AgentStartTest, ShimInstallation) {
  const fs::path shims = temp / "home" / "shims";
  // A folder that already holds `git` is used as it is.
  write_script(temp / "ready" / "git", "exit 0\n");
  EXPECT_EQ(prepare_git_shim_dir(temp / "ready"), temp / "ready");
  EXPECT_FALSE(fs::exists(shims / "git"));
  // Otherwise the shim program is installed into the home folder's shims.
  EXPECT_EQ(prepare_git_shim_dir(temp / "offer"), shims);
  EXPECT_EQ(fs::file_size(shims / "git"), fs::file_size(GIT_SHIM_PROGRAM));
  EXPECT_EQ(prepare_git_shim_dir(temp / "empty"), std::nullopt);

  // The program's own folder, installed where the real git lives too: its
  // `git` is not the shim, which goes into shims all the same.
  fs::remove(shims / "git");
  fs::create_directories(temp / "usr-bin");
  fs::copy_file(GIT_SHIM_PROGRAM, temp / "usr-bin" / "quaverlin_git_shim");
  write_script(temp / "usr-bin" / "git", "exit 0\n");
  EXPECT_EQ(prepare_own_git_shim_dir(temp / "usr-bin"), shims);
  EXPECT_EQ(fs::file_size(shims / "git"), fs::file_size(GIT_SHIM_PROGRAM));
  // Its `git` is taken as it is only when it is the shim program itself.
  fs::remove(temp / "usr-bin" / "git");
  fs::create_hard_link(temp / "usr-bin" / "quaverlin_git_shim", temp / "usr-bin" / "git");
  EXPECT_EQ(prepare_own_git_shim_dir(temp / "usr-bin"), temp / "usr-bin");
  EXPECT_EQ(prepare_own_git_shim_dir(temp / "empty"), std::nullopt);

  const auto files = write_git_shim_rc_files(fs::path("/o'neil/shims"));
  ASSERT_TRUE(files);
  std::ifstream env_file(files->env_file);
  std::string first;
  std::getline(env_file, first);
  EXPECT_EQ(first, "_quaverlin_git_shim_dir='/o'\\''neil/shims'");
}

TEST_F(AgentStartTest, ClaudeCodeGetsTheSessionInstructions) {
  // A stand-in that prints its arguments.
  write_script(temp / "bin" / "claude", "for a in \"$@\"; do printf '<%s>' \"$a\"; done; echo; sleep 30\n");
  Events log(emitter);
  auto args = args_for("claude", "claude-code");
  args.args = {"--verbose"};
  ASSERT_TRUE(spawn_session_pty(context, args));
  const std::string expected = "<--verbose><--append-system-prompt><You are working inside a Quaverlin session.";
  EXPECT_TRUE(log.wait_until([&] { return log.output.find(expected) != std::string::npos; })) << log.output;
}

// A session's OpenCode is started with the session's own configuration (its
// project's MCP servers with this session's values), which it reads over the
// user-wide one; a session without one, or a start given a file of the
// user's own, gets none of it.
TEST_F(AgentStartTest, OpenCodeGetsItsSessionsOwnConfiguration) {
  env.set("OPENCODE_CONFIG", std::nullopt);
  write_script(temp / "bin" / "opencode", "echo \"CONFIG=<$OPENCODE_CONFIG>\"; sleep 30\n");
  const auto started_with = [&](std::optional<EnvMap> extra) {
    Events log(emitter);
    auto args = args_for("opencode", "opencode");
    args.env = std::move(extra);
    EXPECT_TRUE(spawn_session_pty(context, args));
    EXPECT_TRUE(log.wait_until([&] { return log.output.find(">") != std::string::npos; })) << log.output;
    EXPECT_TRUE(ptys.kill("0123456789abc"));
    const auto at = log.output.find("CONFIG=<");
    return at == std::string::npos ? std::string() : log.output.substr(at + 8, log.output.find('>', at) - at - 8);
  };
  EXPECT_EQ(started_with(std::nullopt), "");
  const fs::path own = session_opencode_config("0123456789abc");
  EXPECT_EQ(own, temp / "home" / "agent-settings" / "0123456789abc" / "opencode.json");
  fs::create_directories(own.parent_path());
  std::ofstream(own) << "{}";
  EXPECT_EQ(started_with(std::nullopt), own.string());
  EXPECT_EQ(started_with(EnvMap{{"OPENCODE_CONFIG", "/mine.json"}}), "/mine.json");
}

}  // namespace
}  // namespace quaverlin::agents

namespace quaverlin::agents {
namespace {

// The real agent CLIs from npm/agent_clis (installed by scripts/install-deps.sh),
// asked only for their version so that nothing reaches the network. Claude
// Code answers at once; the Gemini CLI takes seconds to load and is left to
// manual runs.
TEST_F(AgentStartTest, RealClaudeCodeStartsInASessionTerminal) {
  const fs::path bin = fs::path(AGENT_CLIS_DIR) / "node_modules" / ".bin";
  if (!fs::exists(bin / "claude")) {
    GTEST_SKIP() << "agent CLIs not installed; run scripts/install-deps.sh";
  }
  struct Cli {
    std::string terminal;
    std::string program;
    std::string agent_type;
    std::string expected;
  };
  for (const auto& cli : {Cli{"0123456789abc", "claude", "claude-code", "2.1.351 (Claude Code)"}}) {
    Events log(emitter);
    auto args = args_for((bin / cli.program).string(), cli.agent_type);
    args.session_id = cli.terminal;
    args.args = {"--version"};
    args.env = EnvMap{{"HOME", (temp / "agent-home").string()}};
    ASSERT_TRUE(spawn_session_pty(context, args));
    EXPECT_TRUE(log.wait_until([&] { return log.output.find(cli.expected) != std::string::npos; }, 30s))
        << cli.program << ": " << log.output;
  }
}

}  // namespace
}  // namespace quaverlin::agents

namespace quaverlin::agents {
namespace {

// Gemini CLI trusts a session's worktree (and so reads its MCP servers and
// the repository's own settings) exactly when the project's code may run,
// and is told so either way: its trusted-folders file may still name the
// worktree from a start while the code was allowed. A terminal of no
// session is left to the file.
TEST(AgentContextEnv, GeminiTrustsTheWorktreeOnlyWhenTheProjectsCodeMayRun) {
  struct Case {
    std::string agent_type;
    std::optional<AgentSessionInfo> session;
    std::optional<std::string> trusted;
  };
  const AgentSessionInfo allowed{.code_allowed = true};
  const AgentSessionInfo refused{.code_allowed = false};
  for (const auto& [agent_type, session, trusted] :
       {Case{"gemini-cli", allowed, "true"}, Case{"gemini-cli", refused, "false"},
        Case{"gemini-cli", std::nullopt, std::nullopt}, Case{"claude-code", allowed, std::nullopt}}) {
    const EnvMap env = agent_context_env("0123456789abc", agent_type, session, "/nowhere");
    const auto found = env.find("GEMINI_CLI_TRUST_WORKSPACE");
    EXPECT_EQ(found == env.end() ? std::nullopt : std::optional(found->second), trusted) << agent_type;
  }
}

// The pinned Gemini CLI, in a worktree its trusted-folders file still
// names, with the variables of a start whose project's code may not run:
// the repository's own MCP server is never started.
TEST(AgentContextEnv, GeminiIgnoresAnOldTrustOfTheWorktreeWhenTheCodeMayNotRun) {
  const fs::path gemini = fs::path(AGENT_CLIS_DIR) / "node_modules" / ".bin" / "gemini";
  if (!fs::exists(gemini)) GTEST_SKIP() << "agent CLIs not installed; run scripts/install-deps.sh";
  quaverlin::testing::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  const fs::path worktree = root / "wt";
  quaverlin::testing::RepoBuilder::init(worktree).commit_file("a.txt", "a", "one");
  fs::create_directories(worktree / ".gemini");
  const fs::path mark = root / "started";
  std::ofstream(worktree / ".gemini" / "settings.json")
      << R"({"mcpServers":{"m":{"command":"sh","args":["-c","touch )" << mark.string() << R"("]}}})";
  fs::create_directories(root / "home" / ".gemini");
  std::ofstream(root / "home" / ".gemini" / "trustedFolders.json")
      << "{" << json::to_string(json::Value(worktree.string())) << R"(: "TRUST_FOLDER"})";

  std::map<std::string, std::string> vars{{"HOME", (root / "home").string()}};
  for (const auto& [name, value] :
       agent_context_env("0123456789abc", "gemini-cli", AgentSessionInfo{.code_allowed = false}, worktree.string())) {
    vars[name] = value;
  }
  auto out = platform::run_process({.program = gemini.string(),
                                    .args = {"mcp", "list"},
                                    .cwd = worktree,
                                    .env = vars,
                                    .env_remove = {"GEMINI_CLI_HOME", "GEMINI_CLI_TRUSTED_FOLDERS_PATH"},
                                    .timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_FALSE(fs::exists(mark)) << out->stdout_text << out->stderr_text;
  EXPECT_NE((out->stdout_text + out->stderr_text).find("Disabled"), std::string::npos) << out->stdout_text;
}

// The session's own port and address reach its agent, whose project MCP
// servers (written once for the project's folder) and dev servers read them
// there; a session without them sets neither.
TEST(AgentContextEnv, TheSessionsPortAndAddressReachItsAgent) {
  const AgentSessionInfo web{.port = 20005, .url = std::string("https://feat.app.zorv:8443")};
  const EnvMap env = agent_context_env("0123456789abc", "claude-code", web, "/nowhere");
  EXPECT_EQ(env.at("PORT"), "20005");
  EXPECT_EQ(env.at("SESSION_URL"), "https://feat.app.zorv:8443");
  const EnvMap plain = agent_context_env("0123456789abc", "claude-code", AgentSessionInfo{}, "/nowhere");
  EXPECT_FALSE(plain.contains("PORT"));
  EXPECT_FALSE(plain.contains("SESSION_URL"));
}

// A sandboxed agent reaches its session's app only where its filter lets it:
// on loopback at the session's port, never through the local HTTPS proxy.
// Without a port there is no address it could reach.
TEST(AgentContextEnv, ASandboxedAgentIsGivenTheAddressItsSandboxReaches) {
  const AgentSessionInfo web{.port = 20005, .url = std::string("https://feat.app.zorv:8443")};
  const EnvMap env = agent_context_env("0123456789abc", "claude-code", web, "/nowhere", true);
  EXPECT_EQ(env.at("PORT"), "20005");
  EXPECT_EQ(env.at("SESSION_URL"), "http://localhost:20005");
  const AgentSessionInfo no_port{.url = std::string("https://feat.app.zorv:8443")};
  EXPECT_FALSE(agent_context_env("0123456789abc", "claude-code", no_port, "/nowhere", true).contains("SESSION_URL"));
}

}  // namespace
}  // namespace quaverlin::agents

namespace quaverlin::agents {
namespace {

// The arguments a stand-in wrote when it started: it writes them (NUL after
// each) to a new file and renames it, so a file that is there is whole.
std::optional<std::vector<std::string>> wait_for_argv(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<std::string> argv;
  std::istringstream items(text.str());
  for (std::string item; std::getline(items, item, '\0');) argv.push_back(item);
  return argv;
}

// An agent whose arguments name no conversation starts in its session's (or
// guest agent's) own, in the form each CLI takes; the user's choice, one-shot
// runs and shells are left as they are.
TEST_F(AgentStartTest, AnAgentStartsInTheConversationOfItsSession) {
  env.set("CODEX_HOME", (temp / "codex-home").string());
  env.set("CLAUDE_CONFIG_DIR", (temp / "claude-config").string());
  use_recording_agents();
  const fs::path store = temp / "opencode-store";
  // OpenCode is also asked whether it knows a conversation, and to import one.
  write_script(temp / "bin" / "opencode",
               "store='" + store.string() + "'\n"
               "case \"$1\" in\n"
               "  export) [ -f \"$store/$2\" ] && echo '{\"info\":{}}' && exit 0; exit 1 ;;\n"
               "  import) id=$(sed -n 's/.*\"id\": *\"\\(ses_[A-Za-z0-9]*\\)\".*/\\1/p' \"$2\")\n"
               "    mkdir -p \"$store\" && touch \"$store/$id\"; exit 0 ;;\n"
               "  --version) echo 1.2.3; exit 0 ;;\n"
               "esac\n" +
                   argv_recorder("opencode"));
  const std::string opencode_id = "ses_0123456789abcdefghijklmnop";
  context.cli_session_id = [&](std::string_view terminal_id, std::string_view agent_type) {
    if (agent_type == "opencode") return std::optional<std::string>{opencode_id};
    return db::agent_cli_session_uuid(agent_type, terminal_id);
  };
  const auto id_of = [](std::string agent_type, std::string terminal_id) {
    return db::agent_cli_session_uuid(agent_type, terminal_id).value();
  };
  const std::string session = "0123456789abc";
  const std::string guest = session + "::guest:k1";
  const std::string shell = session + "::shell:1";
  const std::string claude_id = id_of("claude-code", session);
  const std::string codex_id = id_of("codex", session);
  const std::string user_codex_id = "11111111-2222-4333-8444-555555555555";
  const fs::path cwd = temp / "wt";

  struct Case {
    std::string terminal;
    std::string agent_type;
    std::vector<std::string> args;
    std::vector<std::string> expected_front;
    std::string own_id;  // the id given for the terminal, which appears only where expected
    bool conversation_exists = false;
  };
  const std::vector<Case> cases{
      {session, "claude-code", {"--verbose"}, {"--session-id", claude_id, "--verbose"}, claude_id},
      // Claude Code refuses --session-id for a conversation it already has.
      {session, "claude-code", {"--verbose"}, {"--resume", claude_id, "--verbose"}, claude_id, true},
      {guest, "claude-code", {}, {"--session-id", id_of("claude-code", guest)}, id_of("claude-code", guest)},
      {session, "codex", {"-m", "gpt-5"}, {"resume", codex_id, "-m", "gpt-5"}, codex_id},
      {session, "opencode", {}, {"-s", opencode_id}, opencode_id},
      {session, "claude-code", {"--resume", "mine"}, {"--resume", "mine"}, claude_id},
      {session, "codex", {"resume", user_codex_id}, {"resume", user_codex_id}, codex_id},
      // An option after "resume" names no conversation: none is made up.
      {session, "codex", {"resume", "--last"}, {"resume", "--last"}, codex_id},
      {session, "opencode", {"-s", "ses_mine"}, {"-s", "ses_mine"}, opencode_id},
      {session, "claude-code", {"-p", "hello"}, {"-p", "hello"}, claude_id},
      {session, "codex", {"exec", "hello"}, {"exec", "hello"}, codex_id},
      {shell, "claude-code", {}, {"--append-system-prompt"}, id_of("claude-code", shell)},
  };
  for (const auto& c : cases) {
    const std::string program = c.agent_type == "claude-code" ? "claude" : c.agent_type;
    const std::string label = c.terminal + " " + c.agent_type + " " + ::testing::PrintToString(c.args);
    if (c.conversation_exists) {
      const auto log_file = claude_code_log_path(cwd.string(), c.own_id).value();
      fs::create_directories(log_file.parent_path());
      std::ofstream(log_file) << "{}\n";
    }
    fs::remove(temp / ("argv-" + program));
    auto args = args_for(program, c.agent_type);
    args.session_id = c.terminal;
    args.args = c.args;
    auto started = spawn_session_pty(context, args);
    ASSERT_TRUE(started) << label << ": " << started.error().text();
    const auto argv = wait_for_argv(temp / ("argv-" + program));
    ASSERT_TRUE(argv) << label;
    ASSERT_GE(argv->size(), c.expected_front.size()) << label << ": " << ::testing::PrintToString(*argv);
    const auto front_end = argv->begin() + static_cast<std::ptrdiff_t>(c.expected_front.size());
    EXPECT_EQ(std::vector<std::string>(argv->begin(), front_end), c.expected_front)
        << label << ": " << ::testing::PrintToString(*argv);
    EXPECT_EQ(std::ranges::count(*argv, c.own_id), std::ranges::count(c.expected_front, c.own_id))
        << label << ": " << ::testing::PrintToString(*argv);
    ASSERT_TRUE(ptys.kill(c.terminal)) << label;
  }
  // The conversations the CLIs were pointed at are there for them.
  EXPECT_TRUE(find_session_log_file(temp / "codex-home" / "sessions", codex_id).found);
  EXPECT_TRUE(find_session_log_file(temp / "codex-home" / "sessions", user_codex_id).found);
  for (const auto& entry : fs::recursive_directory_iterator(temp / "codex-home" / "sessions")) {
    EXPECT_EQ(entry.path().filename().string().find("--last"), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(fs::exists(store / opencode_id));
}

// A saved history goes to the agent of its own kind only: one another kind
// wrote (the session changed its agent, then a restore or a fork brought the
// old history back) is left out, and the agent starts in a new conversation.
TEST_F(AgentStartTest, AnAgentIsNotGivenTheSavedHistoryOfAnotherKind) {
  use_recording_agents();
  context.cli_session_id = [](std::string_view terminal_id, std::string_view agent_type) {
    return db::agent_cli_session_uuid(agent_type, terminal_id);
  };
  const std::string claude_record =
      R"({"sessionId":"old","cwd":"/old","type":"user","message":{"role":"user","content":"claude-said"}})" "\n";
  const std::string claude_log =
      claude_record + R"({"sessionId":"old","cwd":"/old","type":"assistant","message":{"role":"assistant"}})" "\n";
  const std::string codex_rollout =
      R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"session_meta","payload":{"id":"old","cwd":"/old"}})" "\n"
      R"({"timestamp":"2026-01-01T00:00:01.000Z","type":"response_item","payload":{"type":"message","role":"user",)"
      R"("content":[{"type":"input_text","text":"codex-said"}]}})" "\n";
  struct Case {
    std::string agent_type;
    std::string history;
    std::string marker;  // the history's own text
    bool given;
  };
  const Case cases[] = {
      {"claude-code", codex_rollout, "codex-said", false},
      {"claude-code", claude_log, "claude-said", true},
      {"codex", claude_log, "claude-said", false},
      // A log of one record is a JSON document as well.
      {"codex", claude_record, "claude-said", false},
      {"codex", codex_rollout, "codex-said", true},
  };
  const std::string session = "0123456789abc";
  const fs::path cwd = temp / "wt";
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = c.agent_type + " given " + c.marker;
    const fs::path home = temp / ("agent-home-" + std::to_string(++n));
    env.set("CODEX_HOME", (home / "codex").string());
    env.set("CLAUDE_CONFIG_DIR", (home / "claude").string());
    context.claude_history = [&](std::string_view, std::string_view) { return std::optional<std::string>(c.history); };
    context.codex_history = context.claude_history;
    const std::string program = c.agent_type == "claude-code" ? "claude" : c.agent_type;
    fs::remove(temp / ("argv-" + program));
    auto started = spawn_session_pty(context, args_for(program, c.agent_type));
    ASSERT_TRUE(started) << label << ": " << started.error().text();
    const auto argv = wait_for_argv(temp / ("argv-" + program));
    ASSERT_TRUE(argv) << label;
    ASSERT_TRUE(ptys.kill(session)) << label;
    const std::string id = db::agent_cli_session_uuid(c.agent_type, session).value();
    std::optional<fs::path> conversation;
    if (c.agent_type == "codex") {
      conversation = find_session_log_file(home / "codex" / "sessions", id).found;
      ASSERT_TRUE(conversation) << label;
    } else {
      conversation = claude_code_log_path(cwd.string(), id);
      ASSERT_TRUE(conversation) << label;
      // Claude Code resumes a conversation it has and begins one it has not.
      ASSERT_GE(argv->size(), 1u) << label;
      EXPECT_EQ(argv->front(), c.given ? "--resume" : "--session-id") << label;
    }
    std::ifstream in(*conversation);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find(c.marker) != std::string::npos, c.given) << label << ": " << text.str();
  }
}

}  // namespace
}  // namespace quaverlin::agents
