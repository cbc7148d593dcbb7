// A confined agent's settings are bound read-only where the program writes
// them: the sandbox asks the same functions as the writers, whatever the
// variables that move the CLIs' folders say. And the agent's own program,
// which the user runs outside, stays as it is where a writable folder holds
// it. The paths the user allows are read there, never written.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_configs/agent_paths.hpp"
#include "app/app_state.hpp"
#include "platform/child_process.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/launch.hpp"
#include "settings/settings_state.hpp"
#include "support/file_text.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "terminal_commands/agent_sandbox.hpp"
#include "terminal_commands/run_sandboxed.hpp"

namespace quaverlin::terminal_commands {
namespace {

namespace fs = std::filesystem;

bool bound_read_only(const std::vector<std::string>& args, const fs::path& path) {
  for (std::size_t i = 0; i + 2 < args.size(); ++i) {
    if (args[i] == "--ro-bind-try" && args[i + 1] == path.string() && args[i + 2] == path.string()) return true;
  }
  return false;
}

bool bound_writable(const std::vector<std::string>& args, const fs::path& path) {
  for (std::size_t i = 0; i + 2 < args.size(); ++i) {
    if ((args[i] == "--bind" || args[i] == "--bind-try") && args[i + 1] == path.string()) return true;
  }
  return false;
}

TEST(SandboxAgentSettings, TheFilesTheProgramWritesAreTheOnesBound) {
  if (!sandbox::current_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  quaverlin::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path home = root / "home";
  fs::create_directories(home);
  auto repo = quaverlin::testing::RepoBuilder::init(root / "wt");
  repo.commit_file("README.md", "hello\n", "Initial import");
  quaverlin::testing::ScopedEnv env;
  env.set("QUAVERLIN_SANDBOX_BIN", "/bin/true");
  env.set("HOME", home.string());
  for (const char* name : {"CODEX_HOME", "GEMINI_CLI_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                           "QUAVERLIN_HOME", "QUAVERLIN_DATA_DIR"}) {
    env.set(name, std::nullopt);
  }
  runtime::Runtime runtime(runtime::RuntimeOptions{2, 8, {}});
  app::AppState state(runtime);
  state.publish_data_dir(root / "data");
  state.publish_settings(settings::default_app_config());
  struct Case {
    const char* agent_type;
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> claude_config_dir;
  };
  const Case cases[] = {
      {"opencode", (root / "xdg").string(), std::nullopt},
      // Not absolute: not an XDG folder, for the writers nor for the sandbox.
      {"opencode", "relative", std::nullopt},
      {"claude-code", std::nullopt, (root / "claude").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent_type) + " " + c.xdg_config_home.value_or("") + c.claude_config_dir.value_or(""));
    env.set("XDG_CONFIG_HOME", c.xdg_config_home);
    env.set("CLAUDE_CONFIG_DIR", c.claude_config_dir);
    const auto written = std::string_view(c.agent_type) == "opencode" ? agent_configs::opencode_config_path()
                                                                     : agent_configs::claude_settings_path();
    ASSERT_TRUE(written);
    terminal::PtyCommand command;
    command.program = "/bin/sh";
    command.cwd = root / "wt";
    auto wrapped = wrap_in_sandbox(state, "sandbox-agent-settings", c.agent_type, root / "wt", command);
    unregister_sandbox_session("sandbox-agent-settings");
    ASSERT_TRUE(wrapped) << wrapped.error().display();
    EXPECT_TRUE(bound_read_only(wrapped->args, *written)) << written->string();
  }
}

// A program the user runs outside that lies in a folder the agent writes:
// Claude Code's local install in its configuration folder, whatever the
// command started, and any program started from inside a writable folder.
// What a confined agent wrote there would run unconfined the next time. A
// program in a folder the user allows is read-only there with the rest of
// the folder.
TEST(SandboxAgentProgram, TheProgramInAWritableFolderStaysAsItIs) {
  if (!sandbox::current_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  quaverlin::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path home = root / "home";
  const fs::path local = home / ".claude" / "local";
  const fs::path tools = home / "tools";
  fs::create_directories(local / "node_modules");
  fs::create_directories(tools / "bin");
  auto repo = quaverlin::testing::RepoBuilder::init(root / "wt");
  repo.commit_file("README.md", "hello\n", "Initial import");
  quaverlin::testing::ScopedEnv env;
  env.set("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
  env.set("HOME", home.string());
  for (const char* name : {"CLAUDE_CONFIG_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                           "QUAVERLIN_HOME", "QUAVERLIN_DATA_DIR"}) {
    env.set(name, std::nullopt);
  }
  runtime::Runtime runtime(runtime::RuntimeOptions{2, 8, {}});
  app::AppState state(runtime);
  state.publish_data_dir(root / "data");
  auto config = settings::default_app_config();
  config.sandbox.allowed_paths = {tools.string()};
  state.publish_settings(config);
  // Each program hands its arguments to a shell, as a CLI's launcher does.
  const std::string launcher = "#!/bin/sh\nexec /bin/sh \"$@\"\n";
  const fs::path programs[] = {local / "claude", local / "node_modules" / "cli.js", tools / "bin" / "agent"};
  for (const auto& program : programs) {
    std::ofstream(program) << launcher;
    fs::permissions(program, fs::perms::owner_all);
  }
  struct Case {
    const char* name;
    const char* agent_type;
    fs::path program;
    std::vector<fs::path> kept;
    fs::path folder;  // the folder holding them
    bool writable;    // which stays writable
  };
  const Case cases[] = {
      {"Claude Code's local install, a shell started", "claude-code", "/bin/sh", {programs[0], programs[1]},
       home / ".claude", true},
      {"a program in an allowed folder, started", "", programs[2], {programs[2]}, tools, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = "exec > " + (root / "wt" / "out").string() + " 2>&1; ";
    for (const auto& program : c.kept) {
      script += "echo hacked > " + program.string() + " 2>/dev/null && echo wrote-" + program.filename().string() +
                "; echo x > " + (program.parent_path() / "planted").string() + " 2>/dev/null && echo wrote-planted; ";
    }
    script += "echo x > " + (c.folder / "state").string() + " 2>/dev/null && echo state-ok";
    terminal::PtyCommand command;
    command.program = c.program.string();
    command.args = {"-c", script};
    command.cwd = root / "wt";
    auto wrapped = wrap_in_sandbox(state, "sandbox-agent-program", c.agent_type, root / "wt", command);
    ASSERT_TRUE(wrapped) << wrapped.error().display();
    // Run as a terminal's spawn runs it, with the pipe for its start report.
    const auto ended = run_sandboxed(*wrapped);
    unregister_sandbox_session("sandbox-agent-program");
    ASSERT_TRUE(ended) << ended.error().display();
    const std::string out = quaverlin::testing::read_file(root / "wt" / "out");
    EXPECT_EQ(out.find("wrote-"), std::string::npos) << out;
    EXPECT_EQ(out.find("state-ok") != std::string::npos, c.writable) << out;
    EXPECT_EQ(fs::exists(c.folder / "state"), c.writable);
    for (const auto& program : c.kept) {
      EXPECT_EQ(quaverlin::testing::read_file(program), launcher) << program;
      EXPECT_FALSE(fs::exists(program.parent_path() / "planted")) << program;
    }
  }
}

// The paths the user allows are read, as the toolchains are, never written:
// in the home the sandbox hides, named from the home ("~/"), or elsewhere,
// what they hold shows inside and stays as it is.
TEST(SandboxAllowedPaths, AreShownReadOnly) {
  if (!sandbox::current_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  quaverlin::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path home = root / "home";
  auto repo = quaverlin::testing::RepoBuilder::init(root / "wt");
  repo.commit_file("README.md", "hello\n", "Initial import");
  quaverlin::testing::ScopedEnv env;
  env.set("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
  env.set("HOME", home.string());
  for (const char* name : {"CLAUDE_CONFIG_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                           "QUAVERLIN_HOME", "QUAVERLIN_DATA_DIR"}) {
    env.set(name, std::nullopt);
  }
  struct Case {
    std::string allowed;  // as the settings name it
    fs::path file;        // a file it shows
    fs::path folder;      // the allowed folder that holds it; none for an allowed file
  };
  const Case cases[] = {
      {(home / "reference").string(), home / "reference" / "f", home / "reference"},
      {"~/notes", home / "notes" / "f", home / "notes"},
      {(root / "corpus").string(), root / "corpus" / "f", root / "corpus"},
      {"~/.toolrc", home / ".toolrc", {}},
  };
  auto config = settings::default_app_config();
  for (const auto& c : cases) {
    fs::create_directories(c.file.parent_path());
    std::ofstream(c.file) << "text-" << c.allowed << "\n";
    config.sandbox.allowed_paths.push_back(c.allowed);
  }
  runtime::Runtime runtime(runtime::RuntimeOptions{2, 8, {}});
  app::AppState state(runtime);
  state.publish_data_dir(root / "data");
  state.publish_settings(config);

  std::string script = "exec > " + (root / "wt" / "out").string() + " 2>&1; ";
  for (const auto& c : cases) {
    const std::string file = c.file.string();
    script += "cat " + file + "; echo x >> " + file + " 2>/dev/null && echo wrote-" + file + "; rm -f " + file +
              " 2>/dev/null && echo removed-" + file + "; ";
    if (!c.folder.empty()) {
      script += "echo x > " + (c.folder / "planted").string() + " 2>/dev/null && echo planted-" + file + "; ";
    }
  }
  terminal::PtyCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  command.cwd = root / "wt";
  auto wrapped = wrap_in_sandbox(state, "sandbox-allowed-paths", "", root / "wt", command);
  ASSERT_TRUE(wrapped) << wrapped.error().display();
  for (const auto& c : cases) {
    const fs::path allowed = c.allowed.starts_with("~/") ? home / c.allowed.substr(2) : fs::path(c.allowed);
    EXPECT_FALSE(bound_writable(wrapped->args, allowed)) << c.allowed;
  }
  EXPECT_TRUE(bound_read_only(wrapped->args, home / "reference"));
  EXPECT_TRUE(bound_read_only(wrapped->args, home / "notes"));
  const auto ended = run_sandboxed(*wrapped);
  unregister_sandbox_session("sandbox-allowed-paths");
  ASSERT_TRUE(ended) << ended.error().display();
  const std::string out = quaverlin::testing::read_file(root / "wt" / "out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowed);
    const std::string text = "text-" + c.allowed + "\n";
    EXPECT_NE(out.find(text), std::string::npos) << out;
    EXPECT_EQ(quaverlin::testing::read_file(c.file), text);
    if (!c.folder.empty()) {
      EXPECT_FALSE(fs::exists(c.folder / "planted"));
    }
  }
  for (const char* done : {"wrote-", "removed-", "planted-"}) EXPECT_EQ(out.find(done), std::string::npos) << out;
}

}  // namespace
}  // namespace quaverlin::terminal_commands
