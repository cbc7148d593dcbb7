// One running program per data folder and per home folder. The locks are
// advisory locks of open files, so a second acquisition in this process
// stands for a second program.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "startup/instance_lock.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::startup {
namespace {

TEST(InstanceLock, AHeldDataOrHomeFolderRefusesASecondStartNamingBothFolderVariables) {
  testing::TempDir temp;
  const auto data = temp / "data";
  const auto home = temp / "home";
  std::optional<InstanceLock> first;
  {
    auto taken = InstanceLock::acquire(data, home);
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
    first.emplace(std::move(*taken));
  }
  struct Case {
    const char* name;
    std::filesystem::path data;
    std::filesystem::path home;
    std::string refusal;  // empty: the start goes ahead
  };
  const Case cases[] = {
      {"same data folder", data, temp / "home-2", "on the data folder " + data.string()},
      // The second instance's orphan clean-up would delete the first one's worktrees.
      {"same home folder", temp / "data-2", home, "on the home folder " + home.string()},
      {"other folders", temp / "data-3", temp / "home-3", ""},
      {"one folder for both", temp / "both", temp / "both", ""},
  };
  for (const auto& c : cases) {
    auto second = InstanceLock::acquire(c.data, c.home);
    if (c.refusal.empty()) {
      EXPECT_TRUE(second.has_value()) << c.name << ": " << second.error().display();
      continue;
    }
    ASSERT_FALSE(second.has_value()) << c.name;
    EXPECT_EQ(second.error().code(), error::ErrorCode::invalid_operation) << c.name;
    const std::string& text = second.error().text();
    EXPECT_NE(text.find("Another quaverlin is already running " + c.refusal), std::string::npos) << text;
    EXPECT_NE(text.find("QUAVERLIN_DATA_DIR"), std::string::npos) << text;
    EXPECT_NE(text.find("QUAVERLIN_HOME"), std::string::npos) << text;
  }
  // Released with its holder.
  first.reset();
  EXPECT_TRUE(InstanceLock::acquire(temp / "data-2", home).has_value());
}

}  // namespace
}  // namespace quaverlin::startup
