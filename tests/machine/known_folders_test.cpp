#include "platform/known_folders.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/scoped_env.hpp"

namespace quaverlin::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(HomeDir, PrefersHomeThenThePasswordDatabase) {
  ScopedEnv home("HOME", "/somewhere/me");
  EXPECT_EQ(home_dir(), fs::path("/somewhere/me"));
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  for (std::optional<std::string_view> value : {std::optional<std::string_view>(""), std::optional<std::string_view>()}) {
    home.set("HOME", value);
    EXPECT_EQ(home_dir(), fs::path(entry->pw_dir));
  }
}

TEST(XdgFolders, UseAbsoluteVariablesElseFoldersInHome) {
  struct Case {
    const char* variable;
    std::optional<fs::path> (*folder)();
    const char* below_home;
  };
  const Case cases[] = {
      {"XDG_DATA_HOME", data_dir, ".local/share"},
      {"XDG_CONFIG_HOME", config_dir, ".config"},
      {"XDG_CACHE_HOME", cache_dir, ".cache"},
  };
  ScopedEnv home("HOME", "/somewhere/me");
  for (const auto& c : cases) {
    ScopedEnv variable(c.variable, "/xdg/place");
    EXPECT_EQ(c.folder(), fs::path("/xdg/place")) << c.variable;
    for (std::optional<std::string_view> ignored : {std::optional<std::string_view>("relative/place"),
                                                     std::optional<std::string_view>(""),
                                                     std::optional<std::string_view>()}) {
      variable.set(c.variable, ignored);
      EXPECT_EQ(c.folder(), fs::path("/somewhere/me") / c.below_home) << c.variable;
    }
  }
}

}  // namespace
}  // namespace quaverlin::platform
