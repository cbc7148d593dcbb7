#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project_config/zorv_folder.hpp"

namespace quaverlin::project_config {
namespace {

TEST(ZorvFolder, CountsOnlyPathsOutsideTheConfigurationFolder) {
  struct Case {
    std::vector<std::string> paths;
    std::size_t outside;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{".zorv/project.yaml", ".zorv"}, 0},
      {{".zorvx/file"}, 1},
      {{"docs/.zorv/file"}, 1},
      {{".ZORV/file"}, 1},
      {{std::string(".zorv/\xff\xfe")}, 1},
      {{"src/main.rs", ".zorv/a", "README"}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_status_entries_outside_zorv(c.paths), c.outside) << ::testing::PrintToString(c.paths);
  }
}

}  // namespace
}  // namespace quaverlin::project_config
