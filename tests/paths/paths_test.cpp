#include "paths/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_env.hpp"

namespace quaverlin::paths {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TempEnv;

TEST(QuaverlinHomeDir, UsesQuaverlinHomeUnchanged) {
  TempEnv env;
  EXPECT_EQ(quaverlin_home_dir(), env.home_dir());
  ScopedEnv relative("QUAVERLIN_HOME", "some/relative");
  EXPECT_EQ(quaverlin_home_dir(), fs::path("some/relative"));
}

TEST(QuaverlinHomeDir, FallsBackToDotFolderInHomeWhenEmptyOrNotUnicode) {
  TempEnv env;
  ScopedEnv home("HOME", "/home/someone");
  for (const char* value : {"", "\xff\xfe-not-utf8"}) {
    ScopedEnv quaverlin_home("QUAVERLIN_HOME", value);
    EXPECT_EQ(quaverlin_home_dir(), fs::path("/home/someone/.quaverlin")) << value;
  }
  ScopedEnv unset("QUAVERLIN_HOME", std::nullopt);
  EXPECT_EQ(quaverlin_home_dir(), fs::path("/home/someone/.quaverlin"));
}

TEST(QuaverlinHomeDir, CreatesNothing) {
  TempEnv env;
  ScopedEnv home("QUAVERLIN_HOME", (env.root() / "missing").string());
  EXPECT_EQ(quaverlin_home_dir(), env.root() / "missing");
  EXPECT_FALSE(fs::exists(env.root() / "missing"));
}

TEST(ResolveDataDir, UsesQuaverlinDataDirEvenWhenEmpty) {
  TempEnv env;
  EXPECT_EQ(resolve_data_dir().value(), env.data_dir());
  ScopedEnv empty("QUAVERLIN_DATA_DIR", "");
  EXPECT_EQ(resolve_data_dir().value(), fs::path());
}

TEST(ResolveDataDir, FallsBackToAppFolderInXdgData) {
  TempEnv env;
  ScopedEnv unset("QUAVERLIN_DATA_DIR", std::nullopt);
  EXPECT_EQ(resolve_data_dir().value(), env.xdg_data_home() / "com.quaverlin.desktop");
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(resolve_data_dir().value(), fs::path("/home/someone/.local/share/com.quaverlin.desktop"));
}

TEST(ResolveDataDir, IgnoresRelativeXdgDataHome) {
  TempEnv env;
  ScopedEnv vars;
  vars.set("QUAVERLIN_DATA_DIR", std::nullopt);
  vars.set("XDG_DATA_HOME", "relative/data");
  vars.set("HOME", "/home/someone");
  EXPECT_EQ(resolve_data_dir().value(), fs::path("/home/someone/.local/share/com.quaverlin.desktop"));
}

TEST(AppDataDir, IgnoresQuaverlinDataDir) {
  TempEnv env;
  EXPECT_EQ(app_data_dir().value(), env.xdg_data_home() / "com.quaverlin.desktop");
}

TEST(SettingsDir, IsQuaverlinInXdgConfigElseDotConfig) {
  TempEnv env;
  EXPECT_EQ(settings_dir().value(), env.settings_dir());
  ScopedEnv vars;
  vars.set("XDG_CONFIG_HOME", std::nullopt);
  vars.set("HOME", "/home/someone");
  EXPECT_EQ(settings_dir().value(), fs::path("/home/someone/.config/quaverlin"));
}

class FindChildDirIgnoringCase : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(FindChildDirIgnoringCase, ReturnsTheNameAsListed) {
  fs::create_directory(dir / "MyOrg");
  EXPECT_EQ(find_child_dir_ignoring_case(dir.path(), "myorg"), "MyOrg");
  EXPECT_EQ(find_child_dir_ignoring_case(dir.path(), "MYORG"), "MyOrg");
  EXPECT_EQ(find_child_dir_ignoring_case(dir.path(), "other"), std::nullopt);
}

TEST_F(FindChildDirIgnoringCase, LowersBeyondAscii) {
  fs::create_directory(dir / "ÜBER-Ω");
  EXPECT_EQ(find_child_dir_ignoring_case(dir.path(), "über-ω"), "ÜBER-Ω");
}

TEST_F(FindChildDirIgnoringCase, IgnoresFilesAndLinks) {
  { std::ofstream(dir / "Repo") << "file"; }
  fs::create_directory(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "REPO");
  EXPECT_EQ(find_child_dir_ignoring_case(dir.path(), "repo"), std::nullopt);
  fs::create_directory(dir / "rEpO");
  EXPECT_EQ(find_child_dir_ignoring_case(dir.path(), "repo"), "rEpO");
}

TEST_F(FindChildDirIgnoringCase, MissingParentIsAbsent) {
  EXPECT_EQ(find_child_dir_ignoring_case(dir / "missing", "x"), std::nullopt);
}

}  // namespace
}  // namespace quaverlin::paths
