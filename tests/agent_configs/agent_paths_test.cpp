#include "agent_configs/agent_paths.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::agent_configs {
namespace {

namespace fs = std::filesystem;

// The files the program writes follow the variables the CLIs read them by:
// OpenCode's folder XDG_CONFIG_HOME (when it names an absolute path, as the
// XDG rules ask), Claude Code's settings CLAUDE_CONFIG_DIR.
TEST(AgentPaths, OpenCodeAndClaudeSettingsFollowTheirCliVariables) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  testing::ScopedEnv env("HOME", home.string());
  struct Case {
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> claude_config_dir;
    fs::path opencode;
    fs::path claude_settings;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, home / ".config" / "opencode", home / ".claude" / "settings.json"},
      {"/elsewhere/config", "/elsewhere/claude", "/elsewhere/config/opencode", "/elsewhere/claude/settings.json"},
      {"", "", home / ".config" / "opencode", home / ".claude" / "settings.json"},
      {"relative/config", std::nullopt, home / ".config" / "opencode", home / ".claude" / "settings.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg_config_home.value_or("(unset)"));
    env.set("XDG_CONFIG_HOME", c.xdg_config_home);
    env.set("CLAUDE_CONFIG_DIR", c.claude_config_dir);
    EXPECT_EQ(opencode_config_dir(), c.opencode);
    EXPECT_EQ(opencode_config_path(), c.opencode / "opencode.json");
    EXPECT_EQ(claude_settings_path(), c.claude_settings);
  }
}

}  // namespace
}  // namespace quaverlin::agent_configs
