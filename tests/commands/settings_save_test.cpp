// The Settings form saves the record it read with the user's edits in it;
// what changed in the settings since it read them (a status group picked,
// a theme installed) stays.

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "json/parse.hpp"
#include "settings/config_file.hpp"
#include "settings/settings_state.hpp"

namespace quaverlin::commands {
namespace {

json::Value invoke(testing::AppFixture& app, std::string_view name, json::Object args) {
  auto answer = app.table().invoke(app.state(), name, InvokePayload(json::Value(std::move(args))));
  EXPECT_TRUE(answer && answer->ok) << name << ": " << (answer ? answer->json : "no such row");
  return answer && answer->ok ? json::parse(answer->json).value_or(json::Value()) : json::Value();
}

settings::InstalledThemeExtensionConfig installed_theme() {
  settings::InstalledThemeExtensionConfig theme;
  theme.extension_id = "acme.night";
  theme.name = "Night";
  theme.themes.push_back({"night", "Night", "dark", "/themes/acme.night/night.json"});
  return theme;
}

TEST(SettingsSave, KeepsWhatChangedSinceTheFormReadTheSettings) {
  struct Case {
    std::string label;
    std::function<void(testing::AppFixture&)> meanwhile;
    std::function<void(const settings::AppConfig&)> expect_kept;
  };
  const std::vector<Case> cases{
      {"a status group picked from another client",
       [](testing::AppFixture& app) {
         invoke(app, "set_selected_status_group", {{"projectId", "p1"}, {"groupName", "Doing"}});
       },
       [](const settings::AppConfig& saved) {
         ASSERT_TRUE(saved.issue_preferences.contains("p1"));
         EXPECT_EQ(saved.issue_preferences.at("p1").selected_status_group, "Doing");
       }},
      // In the section the form edits.
      {"a theme installed in the background",
       [](testing::AppFixture& app) {
         ASSERT_TRUE(app.state().settings()->change(
             [](settings::AppConfig& c) { c.appearance.installed_themes.push_back(installed_theme()); }));
       },
       [](const settings::AppConfig& saved) {
         EXPECT_EQ(saved.appearance.installed_themes, std::vector{installed_theme()});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::AppFixture app;
    const json::Value read = invoke(app, "get_portable_config", {});
    ASSERT_TRUE(read.is_object());
    c.meanwhile(app);
    json::Value edited = read;
    edited.as_object().find("appearance")->as_object().insert_or_assign("mono_font", "Iosevka");
    invoke(app, "update_portable_config", {{"config", edited}, {"base", read}});
    const settings::AppConfig saved = app.state().settings()->current();
    EXPECT_EQ(saved.appearance.mono_font, "Iosevka");
    c.expect_kept(saved);
  }
}

// A value both changed: the form's edit is what the user sees saved.
TEST(SettingsSave, TheFormsEditWinsOverAChangeToTheSameValue) {
  testing::AppFixture app;
  const json::Value read = invoke(app, "get_portable_config", {});
  ASSERT_TRUE(app.state().settings()->change([](settings::AppConfig& c) { c.appearance.mono_font = "Hack"; }));
  json::Value edited = read;
  edited.as_object().find("appearance")->as_object().insert_or_assign("mono_font", "Iosevka");
  invoke(app, "update_portable_config", {{"config", edited}, {"base", read}});
  EXPECT_EQ(app.state().settings()->current().appearance.mono_font, "Iosevka");
}

// A settings file that did not read at start-up: the page is told why, and
// the form, which was shown the defaults, is not saved over the file once
// it reads again; its next read shows the mended settings.
TEST(SettingsSave, AFormShownTheDefaultsIsNotSavedOverTheMendedFile) {
  testing::AppFixture app;
  const auto path = settings::get_config_path().value();
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << "keybindings: {up: k}\n";
  app.state().publish_settings(settings::SettingsState::UnreadableFile{"Failed to parse config file: bad", nullptr});
  EXPECT_EQ(invoke(app, "get_settings_load_error", {}), json::Value("Failed to parse config file: bad"));
  const json::Value read = invoke(app, "get_portable_config", {});
  ASSERT_TRUE(read.is_object());

  std::ofstream(path, std::ios::binary | std::ios::trunc) << "keybindings: {git_push: g}\n";
  json::Value edited = read;
  edited.as_object().find("appearance")->as_object().insert_or_assign("mono_font", "Iosevka");
  auto refused = app.table().invoke(app.state(), "update_portable_config",
                                    InvokePayload(json::Value(json::Object{{"config", edited}, {"base", read}})));
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->ok);
  EXPECT_NE(refused->json.find(settings::kSettingsFileMended), std::string::npos) << refused->json;
  EXPECT_EQ(settings::load_app_config().value().keybindings.git_push, "g");
  EXPECT_EQ(invoke(app, "get_settings_load_error", {}), json::Value());
  const json::Value again = invoke(app, "get_portable_config", {});
  EXPECT_EQ(again.find("keybindings")->find("git_push")->as_string(), "g");
}

}  // namespace
}  // namespace quaverlin::commands
