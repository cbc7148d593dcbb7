// The settings as JSON: what `get_portable_config` returns and what the front
// end sends back with `update_portable_config`.

#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "settings/app_config.hpp"
#include "support/record_checks.hpp"

namespace quaverlin::settings {
namespace {

using quaverlin::testing::array_one_too_long;
using quaverlin::testing::read_error;
using quaverlin::testing::read_ok;

// An empty array is accepted because a record can also be given as a list of its fields in order;
// with no elements, each field keeps its default.
TEST(SettingsJson, EmptyObjectAndEmptyArrayAreTheDefaults) {
  EXPECT_EQ(read_ok<AppConfig>("{}"), default_app_config());
  EXPECT_EQ(read_ok<AppConfig>("[]"), default_app_config());
  AppConfig defaults = read_ok<AppConfig>("{}");
  EXPECT_TRUE(defaults.telemetry_enabled);
  EXPECT_FALSE(defaults.diagnostic_mode);
  EXPECT_EQ(defaults.web_remote.port, 9800);
}

TEST(SettingsJson, WrittenFormReadsBackEqual) {
  // The changed fields cover the different kinds of value: optional, list, map, enum and nested
  // records. The quote inside the password checks the escaping, and the emptied `up` list must
  // come back empty, not as its default.
  AppConfig config = default_app_config();
  config.appearance.sidebar_width = 300;
  config.appearance.preferred_shell = "bash";
  config.keybindings.up = {};
  config.agents["codex"] = {"#10a37f", "X"};
  config.issue_preferences["p"] = {"Review"};
  config.web_remote = {true, 9801, "user", "pa\"ss"};
  config.sandbox.env_passthrough = {"AWS_PROFILE"};
  config.conflicts.automation = ConflictAutomation::off;
  config.appearance.installed_themes.push_back({"a.b", "B", "a", "1", {{"a.b/B", "B", "dark", "/t/b.json"}}});
  auto back = records::from_json<AppConfig>(records::to_json(config));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, config);
  EXPECT_EQ(read_ok<AppConfig>(records::to_json(config)), config);
}

// In the array form an element belongs to the field at the same position, and fields past the end
// keep their defaults. Here the first object is read as the appearance and the second as the
// keybindings, so the order in which fields are declared is part of the format.
TEST(SettingsJson, ArrayFormsLeaveTheRestAtDefaults) {
  AppConfig two = read_ok<AppConfig>(R"([{"theme_id":"x"},{"git_push":"g"}])");
  EXPECT_EQ(two.appearance.theme_id, "x");
  EXPECT_EQ(two.keybindings.git_push, "g");
  EXPECT_EQ(two.notifications, NotificationsConfig{});

  AppearanceConfig appearance = read_ok<AppearanceConfig>(R"(["Fira Code", 13])");
  EXPECT_EQ(appearance.mono_font, "Fira Code");
  EXPECT_EQ(appearance.code_font_size, 13u);
  EXPECT_EQ(appearance.theme_id, kDefaultThemeId);

  KeybindingsConfig keys = read_ok<KeybindingsConfig>(R"(["alt", ";"])");
  EXPECT_EQ(keys.modifier_key, "alt");
  EXPECT_EQ(keys.prev_change, ";");
  EXPECT_EQ(keys.next_change, ".");

  EXPECT_EQ(read_ok<WebRemoteConfig>("[true]"), (WebRemoteConfig{true, 9800, "", ""}));
  EXPECT_EQ(read_ok<NotificationsConfig>("[false]"), (NotificationsConfig{false, true, true}));
  EXPECT_EQ(read_ok<GitViewerConfig>("[60]"), (GitViewerConfig{60.0, 30.0}));
  EXPECT_EQ(read_ok<SandboxConfig>("[]"), SandboxConfig{});
  // The outer array is the record and the inner one its first field, so `/data` becomes an allowed
  // path and the other two lists stay empty.
  EXPECT_EQ(read_ok<SandboxConfig>(R"([["/data"]])"), (SandboxConfig{{"/data"}, {}, {}}));
  EXPECT_EQ(read_ok<AgentDisplayConfig>(R"(["#fff"])"), (AgentDisplayConfig{"#fff", ""}));
  // A null in the place of an optional field counts as not set.
  EXPECT_EQ(read_ok<IssuePreferences>("[null]"), IssuePreferences{});
  EXPECT_EQ(read_ok<ConflictsConfig>(R"(["off"])").automation, ConflictAutomation::off);
}

// The name becomes part of the gtest test name, so it must be unique and made of letters and
// digits. The JSON is a std::string because some cases are put together at run time, and the
// expected text is the complete message.
struct ErrorCase {
  const char* name;
  std::string json;
  const char* expected;
};

// Failures and test lists show the case by its name.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class SettingsJsonErrors : public ::testing::TestWithParam<ErrorCase> {};

// Each case is read as a whole AppConfig, so one bad value deep inside a section must fail the
// entire record and not fall back to that field's default.
TEST_P(SettingsJsonErrors, RefuseTheWholeRecord) {
  EXPECT_EQ(read_error<AppConfig>(GetParam().json), GetParam().expected);
}

// The length in a message is the number of elements given. Optional fields are left out of the
// written form while unset, so they are filled in here to reach the full length: the default
// appearance writes 16 keys, the 12 set here make 28, and one more gives 29. Likewise 15 keys plus
// issue_preferences plus one give 17, and 32 keybindings plus one give 33. A new field in these
// records changes the numbers.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsJsonErrors,
    ::testing::Values(
        ErrorCase{"Null", "null", "invalid type: null, expected struct AppConfig"},
        ErrorCase{"SeventeenElements", array_one_too_long(AppConfig{.issue_preferences = {{"p", {}}}}), "invalid length 17, expected fewer elements in array"},
        ErrorCase{"SwitchNull", R"({"diagnostic_mode":null})", "invalid type: null, expected a boolean"},
        ErrorCase{"SectionNull", R"({"web_remote":null})", "invalid type: null, expected struct WebRemoteConfig"},
        ErrorCase{"AppearanceTooLong",
                  R"({"appearance":)" + array_one_too_long(AppearanceConfig{
                      .sidebar_width = 1, .changes_tree_width = 1, .pr_file_tree_width = 1, .pr_checklist_width = 1,
                      .pr_thread_detail_height = 1, .pr_description_height = 1, .pr_thread_bar_width = 1,
                      .issue_detail_width = 1, .excavator_sidebar_width = 1, .shell_panel_height = 1,
                      .preferred_shell = "sh", .window_gap = 1}) + "}",
                  "invalid length 29, expected fewer elements in array"},
        ErrorCase{"ThemeEntryShort", R"({"appearance":{"installed_themes":[["a","b","c","d"]]}})",
                  "invalid length 4, expected struct InstalledThemeExtensionConfig with 5 elements"},
        ErrorCase{"InstalledThemeShort",
                  R"({"appearance":{"installed_themes":[["a","b","c","d",[["i","l","t"]]]]}})",
                  "invalid length 3, expected struct InstalledThemeConfig with 4 elements"},
        ErrorCase{"KeybindingsTooLong", R"({"keybindings":)" + array_one_too_long(KeybindingsConfig{}) + "}",
                  "invalid length 33, expected fewer elements in array"},
        ErrorCase{"KeyAsString", R"({"keybindings":{"up":"k"}})", "invalid type: string \"k\", expected a sequence"},
        ErrorCase{"EscapeAsNumber", R"({"keybindings":{"escape":5}})", "invalid type: integer `5`, expected a string"},
        ErrorCase{"WebRemoteTooLong", R"({"web_remote":[true,1,"a","b",[],"c"]})",
                  "invalid length 6, expected fewer elements in array"},
        ErrorCase{"PortTooLarge", R"({"web_remote":{"port":70000}})", "invalid value: integer `70000`, expected u16"},
        ErrorCase{"NotificationsTooLong", R"({"notifications":[true,true,true,true]})",
                  "invalid length 4, expected fewer elements in array"},
        ErrorCase{"AgentsNull", R"({"agents":null})", "invalid type: null, expected a map"},
        ErrorCase{"ColorNull", R"({"agents":{"claude":{"color":null}}})", "invalid type: null, expected a string"},
        ErrorCase{"PreferencesTooLong", R"({"issue_preferences":{"p":[null,null]}})",
                  "invalid length 2, expected fewer elements in array"},
        ErrorCase{"FontSizeAsFloat", R"({"appearance":{"agent_font":{"font_size":13.0}}})",
                  "invalid type: floating point `13.0`, expected u32"},
        ErrorCase{"CodeFontSizeNegative", R"({"appearance":{"code_font_size":-1}})",
                  "invalid value: integer `-1`, expected u32"},
        ErrorCase{"AutomationCapital", R"({"conflicts":{"automation":"Full"}})",
                  "unknown variant `Full`, expected one of `full`, `suggest-only`, `off`"},
        ErrorCase{"ShellAsNumber", R"({"appearance":{"preferred_shell":1}})",
                  "invalid type: integer `1`, expected a string"}),
    [](const auto& info) { return info.param.name; });

// The counterpart of the refusals above: a whole number is accepted for a floating-point field,
// though 13.0 is refused for an integer one, and null clears an optional field, though it is an
// error for a switch or a section.
TEST(SettingsJson, NumbersAndNullsFollowTheirFields) {
  AppConfig config = read_ok<AppConfig>(
      R"({"git_viewer":{"graph_split_percent":50},"appearance":{"sidebar_width":null,"agent_font":{"line_height":2}},)"
      R"("issue_preferences":{"p":{"selected_status_group":null}},"conflicts":{"automation":{"suggest-only":null}}})");
  EXPECT_EQ(config.git_viewer.graph_split_percent, 50.0);
  EXPECT_FALSE(config.appearance.sidebar_width);
  EXPECT_EQ(config.appearance.agent_font.line_height, 2.0);
  EXPECT_FALSE(config.issue_preferences.at("p").selected_status_group);
  // An enum value may also be written as an object with the variant as its single key and null as
  // the value.
  EXPECT_EQ(config.conflicts.automation, ConflictAutomation::suggest_only);
  // An unset optional is left out, not written as null.
  EXPECT_EQ(records::to_json(config.issue_preferences.at("p")), "{}");
  // Floating-point fields are written with a fraction, so the 50 that was read comes back as 50.0.
  EXPECT_EQ(records::to_json(config.git_viewer), R"({"graph_split_percent":50.0,"detail_split_percent":30.0})");
}

TEST(SettingsJson, WrittenWithTheSameKeysAsTheFile) {
  json::Value value = records::to_value(default_app_config());
  std::vector<std::string> keys;
  for (const auto& [key, _] : value.as_object()) keys.push_back(key);
  // The order is compared as well as the names. issue_preferences is missing because it is empty,
  // while the equally empty `agents` is still written, as the check below shows.
  EXPECT_EQ(keys, (std::vector<std::string>{"appearance", "keybindings", "agents", "repositories", "telemetry_enabled",
                                            "diagnostic_mode", "git_viewer", "notifications", "web_remote", "terminal",
                                            "merge_tool", "editor", "skills_telemetry_enabled", "sandbox",
                                            "conflicts"}));
  EXPECT_EQ(value.find("agents")->as_object().size(), 0u);
  // These are the appearance keys written by default; the unset widths, heights and similar
  // optional fields are not among them.
  EXPECT_EQ(value.find("appearance")->as_object().size(), 16u);
  EXPECT_EQ(value.find("keybindings")->as_object().size(), 32u);
}

}  // namespace
}  // namespace quaverlin::settings
