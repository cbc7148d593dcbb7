// The settings file's text: reading every section with its defaults and
// writing the record back.

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <string>

#include "settings/app_config.hpp"
#include "support/record_checks.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::settings {
namespace {

// Checks the reader and the writer of the settings record against literal text and against each
// other. YAML goes through decode_app_config, and a thin wrapper takes the result: decode_ok where
// a record is expected, decode_error where a message is. Many tests then hand the record to
// write_app_config_yaml and decode that output again, so a field lost on either side shows up as
// an unequal record. The parameterized suite holds inputs that must be refused. The closing tests
// cover the clone directory, which depends on HOME and so runs under a ScopedEnv.
AppConfig decode_ok(std::string_view yaml) {
  return quaverlin::testing::expect_decoded(decode_app_config(yaml), yaml);
}

std::string decode_error(std::string_view yaml) {
  return quaverlin::testing::expect_decode_error(decode_app_config(yaml), yaml);
}

// The keys at the start of the lines without indent, in order.
std::vector<std::string> top_level_keys(const std::string& yaml) {
  // Scans the raw text instead of a parsed tree, so the order in the file is what gets compared.
  // For example "appearance:\n  theme_id: x\nagents:\n" gives {"appearance", "agents"}, because
  // the indented line is skipped.
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start < yaml.size()) {
    std::size_t end = yaml.find('\n', start);
    // A last line without a newline ends at the end of the text; start then becomes size + 1 and
    // the loop stops.
    if (end == std::string::npos) end = yaml.size();
    std::string_view line(yaml.data() + start, end - start);
    if (!line.empty() && line[0] != ' ' && line[0] != '-' && line[0] != '#') {
      // The view points into yaml, but emplace_back builds a string of its own, so the result does
      // not depend on the argument's lifetime.
      keys.emplace_back(line.substr(0, line.find(':')));
    }
    start = end + 1;
  }
  return keys;
}

TEST(SettingsYaml, TextWithoutNodesReadsAsTheDefaults) {
  // Empty text, a lone comment and blank lines hold no node at all. That is not an error, unlike a
  // root that is present but is not a map, such as "5" in the error cases below.
  for (std::string_view text : {"", "# settings\n", "\n\n"}) {
    EXPECT_EQ(decode_ok(text), default_app_config()) << text;
  }
}

TEST(SettingsYaml, DefaultsAreWrittenWithEveryKeyInOrder) {
  const std::string yaml = write_app_config_yaml(default_app_config());
  // The whole list is compared, so a key that is added, dropped or moved fails here. The defaults
  // have no issue_preferences entries, which is why that key is absent.
  EXPECT_EQ(top_level_keys(yaml),
            (std::vector<std::string>{"appearance", "keybindings", "agents", "repositories", "telemetry_enabled",
                                      "diagnostic_mode", "git_viewer", "notifications", "web_remote", "terminal",
                                      "merge_tool", "editor", "skills_telemetry_enabled", "sandbox", "conflicts"}));
  EXPECT_EQ(decode_ok(yaml), default_app_config());
}

TEST(SettingsYaml, IssuePreferencesAreWrittenOnlyWithEntries) {
  AppConfig config = default_app_config();
  // An entry without a status group still counts as an entry: p1 has to be written and read back
  // beside p2.
  config.issue_preferences["p1"] = IssuePreferences{};
  config.issue_preferences["p2"] = IssuePreferences{"Doing"};
  const std::string yaml = write_app_config_yaml(config);
  auto keys = top_level_keys(yaml);
  auto at = std::find(keys.begin(), keys.end(), "issue_preferences");
  // Ends the test when the key is missing, since the next lines read the neighbours of this
  // position.
  ASSERT_NE(at, keys.end());
  EXPECT_EQ(*(at - 1), "skills_telemetry_enabled");
  EXPECT_EQ(*(at + 1), "sandbox");
  EXPECT_EQ(decode_ok(yaml), config);
  // In JSON an unset group is left out, not sent as null, so p1 becomes an empty object.
  EXPECT_EQ(records::to_json(config.issue_preferences), R"({"p1":{},"p2":{"selected_status_group":"Doing"}})");
}

TEST(SettingsYaml, OneSwitchLeavesTheOthersAtTheirDefaults) {
  AppConfig config = decode_ok("telemetry_enabled: false\n");
  AppConfig expected = default_app_config();
  expected.telemetry_enabled = false;
  EXPECT_EQ(config, expected);
  // Upper case is accepted for a boolean, while "yes" and a quoted "true" are refused by the error
  // cases.
  EXPECT_FALSE(decode_ok("telemetry_enabled: FALSE\n").telemetry_enabled);
}

TEST(SettingsYaml, UnknownKeysAreReadAndDropped) {
  // One unknown key holds a nested value at the top level and the other sits inside a known
  // section; both must be skipped without disturbing the keys around them. The icon style is free
  // text, so "purple" is kept as it stands.
  AppConfig config = decode_ok("theme: {any: [thing]}\nappearance:\n  sharing_sidebar_width: 300\n  tray_icon_style: purple\n");
  EXPECT_EQ(config.appearance.tray_icon_style, "purple");
  const std::string yaml = write_app_config_yaml(config);
  // Unknown keys are not carried in the record, so a save removes them from the text.
  EXPECT_EQ(yaml.find("theme:"), std::string::npos);
  EXPECT_EQ(yaml.find("sharing_sidebar_width"), std::string::npos);
  EXPECT_NE(yaml.find("purple"), std::string::npos);
}

// The name also becomes the suffix of the test's name, so it must be unique in the list and hold
// only letters, digits and underscores.
struct ErrorCase {
  const char* name;
  const char* yaml;
  const char* expected;  // a part of the message
};

// Failures and test lists show the case by its name.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class SettingsYamlErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SettingsYamlErrors, MakeTheFileUnreadable) {
  std::string message = decode_error(GetParam().yaml);
  // Only a part of the message is compared, which leaves the position and the rest of the wording
  // free to change.
  EXPECT_NE(message.find(GetParam().expected), std::string::npos) << GetParam().yaml << "\n-> " << message;
}

// Some refusals mark a boundary with accepted input. A section given as "~" or "null" fails,
// although one with nothing after the colon reads as its defaults. A repeated field of a section
// fails, although a repeated agent name in the agents map does not. Numbers are tested one past
// their range: 4294967296 is 2^32 for a u32, and 65536 is 2^16 for a u16. Quoted numbers and
// booleans are text and are not converted.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsYamlErrors,
    ::testing::Values(
        ErrorCase{"TopLevelList", "- a\n- b\n", "struct AppConfig"},
        ErrorCase{"TopLevelNumber", "5\n", "struct AppConfig"},
        ErrorCase{"SwitchTwice", "telemetry_enabled: true\ntelemetry_enabled: false\n",
                  "duplicate field `telemetry_enabled`"},
        ErrorCase{"SwitchYes", "telemetry_enabled: yes\n", "a boolean"},
        ErrorCase{"SwitchQuoted", "diagnostic_mode: \"true\"\n", "a boolean"},
        ErrorCase{"AppearanceTilde", "appearance: ~\n", "struct AppearanceConfig"},
        ErrorCase{"AppearanceQuotedEmpty", "appearance: \"\"\n", "struct AppearanceConfig"},
        ErrorCase{"WidthNegative", "appearance:\n  sidebar_width: -5\n", "u32"},
        ErrorCase{"WidthFraction", "appearance:\n  sidebar_width: 250.5\n", "u32"},
        ErrorCase{"WidthQuoted", "appearance:\n  sidebar_width: \"250\"\n", "u32"},
        ErrorCase{"WidthBeyond32Bits", "appearance:\n  sidebar_width: 4294967296\n", "u32"},
        ErrorCase{"WidthQuotedEmpty", "appearance:\n  sidebar_width: \"\"\n", "u32"},
        ErrorCase{"FontKeyTwice", "appearance:\n  agent_font:\n    font_size: 1\n    font_size: 2\n",
                  "duplicate field `font_size`"},
        ErrorCase{"ThemeWithoutVersion",
                  "appearance:\n  installed_themes:\n    - {extension_id: a.b, name: B, publisher: a, themes: []}\n",
                  "missing field `version`"},
        ErrorCase{"EmptyThemeEntry", "appearance:\n  installed_themes:\n    -\n", "missing field `extension_id`"},
        ErrorCase{"InstalledThemesTilde", "appearance:\n  installed_themes: ~\n", "a sequence"},
        ErrorCase{"KeyNotAList", "keybindings:\n  up: k\n", "a sequence"},
        ErrorCase{"KeybindingsTwice", "keybindings:\n  git_push: a\n  git_push: b\n", "duplicate field `git_push`"},
        ErrorCase{"AutomationCapital", "conflicts:\n  automation: Full\n", "`full`, `suggest-only`, `off`"},
        ErrorCase{"AutomationUnderscore", "conflicts:\n  automation: suggest_only\n", "unknown variant `suggest_only`"},
        ErrorCase{"PortTooLarge", "web_remote:\n  port: 65536\n", "u16"},
        ErrorCase{"PortNegative", "web_remote:\n  port: -1\n", "u16"},
        ErrorCase{"DomainsScalar", "sandbox:\n  allowed_domains: example.com\n", "a sequence"},
        ErrorCase{"WebRemoteTilde", "web_remote: ~\n", "struct WebRemoteConfig"},
        ErrorCase{"WebRemoteNull", "web_remote: null\n", "struct WebRemoteConfig"},
        ErrorCase{"NotificationsTilde", "notifications: ~\n", "struct NotificationsConfig"},
        ErrorCase{"SwitchQuotedFalse", "notifications:\n  on_task_complete: \"false\"\n", "a boolean"},
        ErrorCase{"AgentsNull", "agents: null\n", "a map"},
        ErrorCase{"AgentValueTilde", "agents:\n  claude: ~\n", "struct AgentDisplayConfig"},
        ErrorCase{"ColorTwice", "agents:\n  claude:\n    color: a\n    color: b\n", "duplicate field `color`"},
        ErrorCase{"RepositoriesList", "repositories: [a]\n", "struct RepositoriesConfig"}),
    [](const auto& info) { return info.param.name; });

TEST(SettingsYaml, LongMapKeysReadBackFromTheWrittenFile) {
  AppConfig config;
  // YAML limits a key written as a simple "key: value" to 1024 characters. Both keys go past that,
  // with 2000 characters here and 9 + 1500 = 1509 in the project path, so the writer and the
  // reader have to agree on a form that carries them. The short "claude" key checks that ordinary
  // entries still work beside a long one.
  const std::string agent(2000, 'a');
  const std::string project = "/home/me/" + std::string(1500, 'p');
  config.agents[agent] = AgentDisplayConfig{"#ff0000", "A"};
  config.agents["claude"] = AgentDisplayConfig{"#00ff00", "C"};
  config.issue_preferences[project] = IssuePreferences{"open"};
  const std::string yaml = write_app_config_yaml(config);
  EXPECT_EQ(decode_ok(yaml), config);
}

TEST(SettingsYaml, ErrorsCarryTheirPosition) {
  std::string message = decode_error("appearance:\n  code_font_size: big\n");
  EXPECT_NE(message.find("at line 2"), std::string::npos) << message;
}

TEST(SettingsYaml, EmptySectionValuesReadAsTheirDefaults) {
  // Nothing after the colon is a null in YAML, yet here it means an empty section. The reader
  // therefore has to tell it apart from a written "~", which the error cases refuse for sections
  // such as appearance. The three top-level switches are not in this list.
  AppConfig config = decode_ok(
      "appearance:\nkeybindings:\nagents:\nrepositories:\ngit_viewer:\nnotifications:\nweb_remote:\n"
      "terminal:\nmerge_tool:\neditor:\nissue_preferences:\nsandbox:\nconflicts:\n");
  EXPECT_EQ(config, default_app_config());
}

TEST(SettingsYaml, AppearanceKeepsDefaultsBesideWhatItNames) {
  AppConfig config = decode_ok(
      "appearance:\n"
      "  theme_id: quaverlin-light\n"
      "  sidebar_width: 250\n"
      "  changes_tree_width: ~\n"
      "  pr_file_tree_width: 4294967295\n"
      "  preferred_shell: ''\n"
      "  agent_font:\n"
      "    font_size: 14\n"
      "  terminal_font:\n");
  const auto& a = config.appearance;
  EXPECT_EQ(a.theme_id, "quaverlin-light");
  EXPECT_EQ(a.sidebar_width, 250u);
  // For an optional width "~" is a legal value and means unset, unlike for a section.
  EXPECT_FALSE(a.changes_tree_width);
  // The largest u32 is accepted; one more is the WidthBeyond32Bits error.
  EXPECT_EQ(a.pr_file_tree_width, 4294967295u);
  EXPECT_EQ(a.preferred_shell, "");
  // Defaults are filled in field by field inside a nested section too: only the size was named, so
  // the weight stays 400 and the line height 1.5.
  EXPECT_EQ(a.agent_font, (FontConfig{"", 14, 400, 1.5}));
  EXPECT_EQ(a.terminal_font, FontConfig{});
  EXPECT_TRUE(a.wm_status_bar && a.tray_enabled);
  EXPECT_EQ(a.theme_registry_url, kDefaultThemeRegistryUrl);
  const std::string yaml = write_app_config_yaml(config);
  EXPECT_NE(yaml.find("sidebar_width: 250"), std::string::npos);
  // Unset optional fields are left out of the text, whether they were read as "~" or never named.
  EXPECT_EQ(yaml.find("changes_tree_width"), std::string::npos);
  EXPECT_EQ(yaml.find("window_gap"), std::string::npos);
  EXPECT_EQ(decode_ok(yaml), config);
}

TEST(SettingsYaml, NonFiniteLineHeightSurvivesTheFileButNotJson) {
  AppConfig config = decode_ok("appearance:\n  terminal_font:\n    line_height: .nan\n  diff_font:\n    line_height: -.inf\n");
  // NaN is not equal to itself, so comparing whole records would fail even after a correct round
  // trip. The fields are checked one at a time instead.
  EXPECT_TRUE(std::isnan(config.appearance.terminal_font.line_height));
  EXPECT_EQ(config.appearance.diff_font.line_height, -INFINITY);
  const std::string yaml = write_app_config_yaml(config);
  EXPECT_NE(yaml.find(".nan"), std::string::npos);
  EXPECT_NE(yaml.find("-.inf"), std::string::npos);
  AppConfig again = decode_ok(yaml);
  EXPECT_TRUE(std::isnan(again.appearance.terminal_font.line_height));
  EXPECT_EQ(again.appearance.diff_font.line_height, -INFINITY);
  const std::string sent = records::to_json(config);
  // JSON has no NaN or infinity, so the value is sent as null, and the text holding it does not
  // read back as a record. Such a record can go through the settings file but not through JSON and
  // back.
  EXPECT_NE(sent.find(R"("terminal_font":{"font":"","font_size":12,"font_weight":400,"line_height":null})"),
            std::string::npos) << sent;
  EXPECT_FALSE(records::from_json<AppConfig>(sent).has_value());
}

TEST(SettingsYaml, KeybindingsTakeAnyScalarAsText) {
  // A plain 5 is a number to YAML but is kept as the text "5". An empty value is not the default
  // here: it gives an empty string for a single binding and an empty list for a list of keys.
  AppConfig config = decode_ok("keybindings:\n  git_push: g\n  escape: 5\n  prev_change:\n  up:\n  yank: [' ', y]\n");
  const auto& k = config.keybindings;
  EXPECT_EQ(k.git_push, "g");
  EXPECT_EQ(k.escape, "5");
  EXPECT_EQ(k.prev_change, "");
  EXPECT_TRUE(k.up.empty());
  EXPECT_EQ(k.modifier_key, "");
  // A binding that is not named keeps its default, in contrast to "up", which is named and empty.
  EXPECT_EQ(k.down, (std::vector<std::string>{"ArrowDown", "j"}));
  AppConfig again = decode_ok(write_app_config_yaml(config));
  EXPECT_EQ(again.keybindings, k);
}

TEST(SettingsYaml, OneCharacterDefaultKeysSurviveASaveAndALoad) {
  const KeybindingsConfig defaults = default_keybindings_config();
  // These characters are awkward in YAML: a plain scalar cannot start with a backtick, a backslash
  // begins an escape inside double quotes, and a lone space disappears unless quoted. The writer
  // has to quote them so that they load unchanged.
  EXPECT_EQ(defaults.wm_new_shell, "`");
  EXPECT_EQ(defaults.wm_cycle_layout, "\\");
  EXPECT_EQ(defaults.yank, (std::vector<std::string>{" ", "y"}));
  EXPECT_EQ(decode_ok(write_app_config_yaml(default_app_config())).keybindings, defaults);
}

TEST(SettingsYaml, SmallSectionsDefaultWhatTheyOmit) {
  AppConfig config = decode_ok(
      "conflicts: {}\n"
      "git_viewer:\n  graph_split_percent: 150\n"
      "web_remote:\n  enabled: true\n"
      "editor:\n  windows: code\n  haiku: x\n"
      "sandbox:\n  allowed_domains:\n"
      "notifications:\n  enabled: false\n"
      "repositories:\n  clone_directory:\n"
      "agents:\n  claude: {color: '#6B7280'}\n  claude: {display_letter: C}\n"
      "issue_preferences:\n  p1: {}\n  p2: {selected_status_group: ~}\n  p3: {selected_status_group: 'null'}\n");
  EXPECT_EQ(config.conflicts.automation, ConflictAutomation::full);
  // A percentage above 100 is neither refused nor clamped by the reader.
  EXPECT_EQ(config.git_viewer.graph_split_percent, 150.0);
  EXPECT_EQ(config.git_viewer.detail_split_percent, 30.0);
  EXPECT_EQ(config.web_remote, (WebRemoteConfig{true, 9800, "", ""}));
  EXPECT_EQ(config.editor, (EditorConfig{"", "", "code"}));
  EXPECT_TRUE(config.sandbox.allowed_domains.empty());
  EXPECT_EQ(config.notifications, (NotificationsConfig{false, true, true}));
  // A named key with an empty value gives empty text; the default folder is filled in only when
  // the key is left out.
  EXPECT_EQ(config.repositories.clone_directory, "");
  // For a repeated map key the later entry replaces the earlier one whole. The two are not merged,
  // so the colour from the first entry is gone.
  EXPECT_EQ(config.agents.at("claude"), (AgentDisplayConfig{"", "C"}));
  EXPECT_FALSE(config.issue_preferences.at("p1").selected_status_group);
  EXPECT_FALSE(config.issue_preferences.at("p2").selected_status_group);
  // The quoted 'null' is text, while "~" in p2 means unset. The writer must keep the quotes, or p3
  // would come back unset in the round trip below.
  EXPECT_EQ(config.issue_preferences.at("p3").selected_status_group, "null");
  EXPECT_EQ(decode_ok(write_app_config_yaml(config)), config);
  EXPECT_EQ(decode_ok("conflicts:\n  automation: suggest-only\n").conflicts.automation, ConflictAutomation::suggest_only);
}

TEST(SettingsYaml, InstalledThemesRoundTrip) {
  AppConfig config = decode_ok(
      "appearance:\n"
      "  theme_id: arctic.nord/Nord\n"
      "  installed_themes:\n"
      "    - extension_id: arctic.nord\n"
      "      name: Nord\n"
      "      publisher: arctic\n"
      "      version: ''\n"
      "      themes:\n"
      "    - extension_id: d.dracula\n"
      "      name: Dracula\n"
      "      publisher: d\n"
      "      version: 2.0\n"
      "      themes:\n"
      "        - {id: d.dracula/Dracula, label: Dracula, theme_type: vs-dark, file_path: /t/d.json}\n");
  const auto& themes = config.appearance.installed_themes;
  // Guards the indexing below against a shorter list.
  ASSERT_EQ(themes.size(), 2u);
  EXPECT_TRUE(themes[0].themes.empty());
  // An empty version satisfies the required field; leaving the key out is the ThemeWithoutVersion
  // error.
  EXPECT_EQ(themes[0].version, "");
  // The unquoted 2.0 must stay text; going through a number could turn it into "2".
  EXPECT_EQ(themes[1].version, "2.0");
  EXPECT_EQ(themes[1].themes[0].theme_type, "vs-dark");
  EXPECT_EQ(decode_ok(write_app_config_yaml(config)), config);
}

TEST(DefaultCloneDirectory, IsUnderTheHomeFolderWhateverQuaverlinHomeSays) {
  testing::ScopedEnv env;
  env.set("HOME", "/home/dev");
  // Set to a different folder, so a default that followed this variable would show in the results.
  env.set("QUAVERLIN_HOME", "/elsewhere");
  EXPECT_EQ(default_clone_directory(), "/home/dev/.quaverlin/repos");
  EXPECT_EQ(default_app_config().repositories.clone_directory, "/home/dev/.quaverlin/repos");
  // The default is worked out from HOME while decoding, so the variables must be set before the
  // call.
  EXPECT_EQ(decode_ok("repositories: {}\n").repositories.clone_directory, "/home/dev/.quaverlin/repos");
  // The folder is text of the settings: bytes that are not UTF-8 become U+FFFD.
  env.set("HOME", "/home/d\xffv");
  // The byte 0xFF never occurs in UTF-8 and becomes the three bytes EF BF BD. The "v" after each
  // escape matters: a letter from a to f would be read as part of the hex number.
  EXPECT_EQ(default_clone_directory(), "/home/d\xEF\xBF\xBDv/.quaverlin/repos");
}

// A clone folder typed as "~/src" or "src" is the one in the home folder,
// never one below the folder the program started in.
TEST(DefaultCloneDirectory, ATypedFolderIsTakenInTheHomeFolder) {
  testing::ScopedEnv env;
  env.set("HOME", "/home/dev");
  // An absolute path is kept as typed, and empty text means the default clone folder, not the home
  // folder itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~/src", "/home/dev/src"},       {"~", "/home/dev"},         {"src/clones", "/home/dev/src/clones"},
      {"/srv/code", "/srv/code"},       {"", "/home/dev/.quaverlin/repos"},
  };
  for (const auto& [typed, folder] : cases) EXPECT_EQ(clone_directory_path(typed), folder) << typed;
}

}  // namespace
}  // namespace quaverlin::settings
