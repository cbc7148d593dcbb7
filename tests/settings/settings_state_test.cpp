// Changing the settings under the settings lock, and the portable
// configuration update of the front end.

#include <gtest/gtest.h>

#include <fstream>

#include "json/parse.hpp"
#include "settings/config_file.hpp"
#include "settings/settings_state.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::settings {
namespace {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

class PortableConfigUpdate : public ::testing::Test {
 protected:
  PortableConfigUpdate() : state_(stored()) {}

  static AppConfig stored() {
    AppConfig config = default_app_config();
    config.web_remote = {true, 9900, "remote", "kept-secret"};
    return config;
  }

  testing::TempEnv env_;
  SettingsState state_;
  int announced_ = 0;
  std::function<void()> announce_ = [this] { ++announced_; };
};

TEST_F(PortableConfigUpdate, SavesReplacesAndAnnouncesOnce) {
  AppConfig next = state_.current();
  next.telemetry_enabled = false;
  next.keybindings.git_push = "P";
  ASSERT_TRUE(update_portable_config(state_, records::to_value(next), announce_).has_value());
  EXPECT_EQ(announced_, 1);
  EXPECT_EQ(state_.current(), next);
  EXPECT_EQ(load_app_config().value(), next);
}

TEST_F(PortableConfigUpdate, UnreadableArgumentChangesNothing) {
  auto result = update_portable_config(state_, parse(R"({"diagnostic_mode":null})"), announce_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "invalid type: null, expected a boolean");
  EXPECT_EQ(announced_, 0);
  EXPECT_EQ(state_.current(), stored());
  EXPECT_FALSE(std::filesystem::exists(env_.settings_dir() / "config.yaml"));
}

TEST_F(PortableConfigUpdate, FailedSaveKeepsTheCurrentSettings) {
  std::ofstream(env_.root() / "blocker") << "x";
  env_.env().set("XDG_CONFIG_HOME", (env_.root() / "blocker").string());
  auto result = update_portable_config(state_, parse(R"({"telemetry_enabled":false})"), announce_);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text().starts_with("Failed to create config directory: ")) << result.error().text();
  EXPECT_EQ(announced_, 0);
  EXPECT_EQ(state_.current(), stored());
}

TEST_F(PortableConfigUpdate, RecordWithoutWebRemoteKeepsTheStoredSection) {
  ASSERT_TRUE(update_portable_config(state_, parse(R"({"telemetry_enabled":false})"), announce_).has_value());
  EXPECT_EQ(state_.current().web_remote, stored().web_remote);
  EXPECT_FALSE(state_.current().telemetry_enabled);
  ASSERT_TRUE(update_portable_config(state_, parse("[{}, {}]"), announce_).has_value());
  EXPECT_EQ(state_.current().web_remote, stored().web_remote);

  ASSERT_TRUE(update_portable_config(state_, parse(R"({"web_remote":{}})"), announce_).has_value());
  EXPECT_EQ(state_.current().web_remote, WebRemoteConfig{});
  EXPECT_EQ(announced_, 3);
}

TEST(SettingsState, ChangeBuildsFromACopyOfTheCurrentRecord) {
  testing::TempEnv env;
  SettingsState state(default_app_config());
  ASSERT_TRUE(state.change([](AppConfig& c) { c.issue_preferences["p1"].selected_status_group = "Doing"; })
                  .has_value());
  ASSERT_TRUE(state.change([](AppConfig& c) { c.issue_preferences["p2"].selected_status_group = "Done"; })
                  .has_value());
  EXPECT_EQ(state.current().issue_preferences.size(), 2u);
  EXPECT_EQ(load_app_config().value(), state.current());
}

}  // namespace
}  // namespace quaverlin::settings
