// A confined agent's settings are bound read-only where the program writes
// them: the sandbox asks the same functions as the writers, whatever the
// variables that move the CLIs' folders say.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent_configs/agent_paths.hpp"
#include "app/app_state.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/launch.hpp"
#include "settings/settings_state.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "terminal_commands/agent_sandbox.hpp"

namespace quaverlin::terminal_commands {
namespace {

namespace fs = std::filesystem;

bool bound_read_only(const std::vector<std::string>& args, const fs::path& path) {
  for (std::size_t i = 0; i + 2 < args.size(); ++i) {
    if (args[i] == "--ro-bind-try" && args[i + 1] == path.string() && args[i + 2] == path.string()) return true;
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

}  // namespace
}  // namespace quaverlin::terminal_commands
