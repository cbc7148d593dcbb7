#include "agent_configs/claude_config_folder.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "agent_configs/config_file.hpp"
#include "json/write.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::agent_configs {
namespace {

namespace fs = std::filesystem;

json::Value servers_of(const fs::path& file) {
  auto document = read_json_config(file);
  if (!document) throw std::runtime_error(document.error().display());
  const std::string_view path[] = {"mcpServers"};
  const json::Value* servers = document->find(path);
  return servers != nullptr ? *servers : json::Value(json::Object{});
}

// A confined Claude Code reads the copy of ~/.claude.json in its folder: each
// start brings the program's entries there in step with the home's (a
// server installed, its secret rotated, another removed), and leaves the
// user's own entries of either file as they are.
TEST(ClaudeConfigFolder, TheCopyFollowsTheProgramsServersOfTheHomeFile) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  testing::ScopedEnv env("HOME", home.string());
  env.set("CLAUDE_CONFIG_DIR", std::nullopt);
  const fs::path home_file = home / ".claude.json";
  const fs::path copy = home / ".claude" / ".claude.json";
  fs::create_directories(home);
  std::ofstream(home_file) << R"({"mcpServers": {"quaverlin": {"url": "http://127.0.0.1:1/mcp"},
      "quaverlin-custom-old": {"command": "old", "env": {"TOKEN": "gone-secret"}},
      "quaverlin-custom-x": {"command": "x", "env": {"TOKEN": "first"}},
      "users-own": {"command": "mine"}}})";
  ASSERT_TRUE(prepare_claude_config_folder());
  ASSERT_EQ(servers_of(copy), servers_of(home_file)) << json::to_string(servers_of(copy));

  // Later: the user adds a server of their own in the copy, and in the home
  // the program rotates x's secret, installs y and removes old, while the
  // user changes their own entry there.
  std::ofstream(copy, std::ios::trunc) << R"({"mcpServers": {"quaverlin": {"url": "http://127.0.0.1:1/mcp"},
      "quaverlin-custom-old": {"command": "old", "env": {"TOKEN": "gone-secret"}},
      "quaverlin-custom-x": {"command": "x", "env": {"TOKEN": "first"}},
      "users-own": {"command": "mine"}, "copy-only": {"command": "c"}}, "oauthAccount": {"a": 1}})";
  std::ofstream(home_file, std::ios::trunc) << R"({"mcpServers": {"quaverlin": {"url": "http://127.0.0.1:2/mcp"},
      "quaverlin-custom-x": {"command": "x", "env": {"TOKEN": "second"}},
      "quaverlin-custom-y": {"command": "y"},
      "users-own": {"command": "changed"}}})";
  ASSERT_TRUE(prepare_claude_config_folder());
  const json::Value expected = json::Object{
      {"quaverlin", json::Object{{"url", "http://127.0.0.1:2/mcp"}}},
      {"quaverlin-custom-x", json::Object{{"command", "x"}, {"env", json::Object{{"TOKEN", "second"}}}}},
      {"users-own", json::Object{{"command", "mine"}}},
      {"copy-only", json::Object{{"command", "c"}}},
      {"quaverlin-custom-y", json::Object{{"command", "y"}}}};
  EXPECT_EQ(servers_of(copy), expected) << json::to_string(servers_of(copy));
  auto document = read_json_config(copy);
  ASSERT_TRUE(document);
  const std::string_view account[] = {"oauthAccount", "a"};
  EXPECT_NE(document->find(account), nullptr);
  EXPECT_EQ(document->text().find("gone-secret"), std::string::npos);

  // Every server of the program removed in the home: none left in the copy.
  std::ofstream(home_file, std::ios::trunc) << R"({"mcpServers": {"users-own": {"command": "changed"}}})";
  ASSERT_TRUE(prepare_claude_config_folder());
  EXPECT_EQ(servers_of(copy), (json::Value(json::Object{{"users-own", json::Object{{"command", "mine"}}},
                                                        {"copy-only", json::Object{{"command", "c"}}}})))
      << json::to_string(servers_of(copy));
}


// A project's servers are kept per folder (its sessions' worktrees): the
// copy's lists of those folders follow the home's too, a folder's list the
// program emptied leaves nothing of the program's behind, and the user's own
// entries of a folder stay.
TEST(ClaudeConfigFolder, TheCopyFollowsTheProgramsServersOfEachFolder) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  testing::ScopedEnv env("HOME", home.string());
  env.set("CLAUDE_CONFIG_DIR", std::nullopt);
  const fs::path home_file = home / ".claude.json";
  const fs::path copy = home / ".claude" / ".claude.json";
  fs::create_directories(copy.parent_path());
  std::ofstream(copy) << R"({"projects": {"/w/a": {"mcpServers": {"quaverlin-custom-old": {"command": "old"}}},
      "/w/b": {"allowedTools": ["Bash"], "mcpServers": {"mine": {"command": "m"}}}}})";
  std::ofstream(home_file) << R"({"projects": {"/w/b": {"mcpServers": {"quaverlin-custom-x": {"command": "x"}}}}})";
  ASSERT_TRUE(prepare_claude_config_folder());
  auto document = read_json_config(copy);
  ASSERT_TRUE(document);
  const std::string_view projects[] = {"projects"};
  const json::Object servers{{"mine", json::Object{{"command", "m"}}},
                             {"quaverlin-custom-x", json::Object{{"command", "x"}}}};
  EXPECT_EQ(*document->find(projects),
            (json::Value(json::Object{
                {"/w/b", json::Object{{"allowedTools", json::Array{"Bash"}}, {"mcpServers", servers}}}})))
      << document->text();
}

}  // namespace
}  // namespace quaverlin::agent_configs
