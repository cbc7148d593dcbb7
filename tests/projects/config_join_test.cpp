// Joining two edits of one configuration record by record.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "projects/config_join.hpp"

namespace quaverlin::projects {
namespace {

using project_config::ProjectConfig;

ProjectConfig with(std::vector<std::string> patterns, std::vector<std::string> dev_lines = {"npm run dev"},
                   bool web_app = false) {
  ProjectConfig config;
  config.web_app = web_app;
  for (auto& line : dev_lines) config.commands.push_back({"dev", std::move(line), "startup", false});
  for (auto& pattern : patterns) config.copy_patterns.push_back({std::move(pattern), false});
  return config;
}

TEST(JoinProjectConfigs, EachSidesEditIsKeptAndAPlaceBothChangedIsAConflict) {
  const ProjectConfig base = with({".env", "a.json"});
  struct Case {
    const char* name;
    ProjectConfig theirs;
    ProjectConfig ours;
    std::optional<ProjectConfig> joined;
  };
  const Case cases[] = {
      {"both add a pattern", with({".env", "a.json", "t"}), with({".env", "a.json", "o"}),
       with({".env", "a.json", "o", "t"})},
      {"theirs removes, ours adds", with({"a.json"}), with({".env", "a.json", "o"}), with({"a.json", "o"})},
      {"ours removes, theirs sets the flag", with({".env", "a.json"}, {"npm run dev"}, true), with({"a.json"}),
       with({"a.json"}, {"npm run dev"}, true)},
      {"theirs changes the command", with({".env", "a.json"}, {"npm start"}), with({".env"}),
       with({".env"}, {"npm start"})},
      {"both change the command", with({".env", "a.json"}, {"npm start"}), with({".env", "a.json"}, {"vite"}),
       std::nullopt},
      {"ours removes what theirs changed", with({".env", "a.json"}, {"npm start"}), with({".env", "a.json"}, {}),
       std::nullopt},
      {"both set the flag", with({".env", "a.json"}, {"npm run dev"}, true),
       with({".env", "a.json", "o"}, {"npm run dev"}, true), with({".env", "a.json", "o"}, {"npm run dev"}, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join_project_configs(base, c.theirs, c.ours), c.joined);
  }
}

}  // namespace
}  // namespace quaverlin::projects
