// The settings step of start-up: load the file, or build it once from the
// legacy settings of the database.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "files/read_file.hpp"
#include "logging/logger.hpp"
#include "settings/config_file.hpp"
#include "settings/startup.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::settings {
namespace {

struct FakeLegacy {
  // The transparent std::less<> lets find take a string_view without building a string first.
  std::map<std::string, std::string, std::less<>> rows;
  std::optional<std::vector<LegacyAgentDisplay>> agents = std::vector<LegacyAgentDisplay>{};

  // Both callbacks capture this, so the FakeLegacy must outlive the source. They read the members
  // when called, which means rows changed later are seen. A temporary FakeLegacy{} works as an
  // argument because it lives until the full call expression ends.
  [[nodiscard]] LegacySettingsSource source() const {
    return {[this](std::string_view key) -> std::optional<std::string> {
              auto it = rows.find(key);
              if (it == rows.end()) return std::nullopt;
              return it->second;
            },
            [this] { return agents; }};
  }
};

class SettingsAtStartup : public ::testing::Test {
 protected:
  SettingsAtStartup()
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)),
        registration_(sink_, spdlog::level::info) {
    // Only the level and the message are written, so tests can search for text such as "warning
    // Failed to load" without a time stamp in between.
    sink_->set_pattern("%l %v");
  }

  std::filesystem::path config_path() const { return env_.settings_dir() / "config.yaml"; }
  // The marker makes a file that cannot be read show up as a plain mismatch in the comparisons.
  std::string read_config() const { return files::read_file(config_path()).value_or("<missing>"); }
  std::string log_text() const { return log_.str(); }

  testing::TempEnv env_;
  // The sink writes to this stream and the registration holds the sink, so the declaration order
  // matters: members are built from top to bottom and destroyed in reverse, which keeps the stream
  // alive longest.
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  logging::SinkRegistration registration_;
};

TEST_F(SettingsAtStartup, FreshMachineWritesTheDefaultsAndTheNextStartReadsThemBack) {
  FakeLegacy legacy;
  AppConfig first = load_settings_at_startup(legacy.source());
  EXPECT_EQ(first, default_app_config());
  const std::string written = read_config();
  EXPECT_EQ(written, write_app_config_yaml(default_app_config()));
  EXPECT_NE(log_text().find("info Config file not found, migrating portable settings from database..."),
            std::string::npos) << log_text();
  EXPECT_NE(log_text().find("info Migrated portable settings to " + config_path().string()), std::string::npos);

  // A second migration would bring this value into mono_font, so equal records show that the
  // existing file was used.
  legacy.rows["mono_font"] = "ignored once the file exists";
  AppConfig second = load_settings_at_startup(legacy.source());
  EXPECT_EQ(second, first);
  EXPECT_EQ(read_config(), written);
}

TEST_F(SettingsAtStartup, BrokenFileGivesTheDefaultsAndIsKept) {
  std::filesystem::create_directories(env_.settings_dir());
  // The first line is valid by itself, but port 99999 is above 65535 and spoils the whole file.
  // The result must be the full defaults, without telemetry_enabled taken from the readable part.
  const std::string broken = "telemetry_enabled: false\nweb_remote:\n  port: 99999\n";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // load.
  std::ofstream(config_path()) << broken;
  AppConfig config = load_settings_at_startup(FakeLegacy{}.source());
  EXPECT_EQ(config, default_app_config());
  EXPECT_EQ(read_config(), broken);
  EXPECT_NE(log_text().find("warning Failed to load config file, using defaults: Failed to parse config file: "),
            std::string::npos) << log_text();
}

// A settings file kept as a link into a dotfiles checkout that is not there
// yet (a disk not mounted) is a file that does not read: nothing is built
// from the database over it, and the link stays.
TEST_F(SettingsAtStartup, ALinkThatLeadsNowhereIsKeptAndNothingIsWrittenOverIt) {
  std::filesystem::create_directories(env_.settings_dir());
  const auto target = env_.root() / "dotfiles" / "quaverlin.yaml";
  std::filesystem::create_symlink(target, config_path());
  FakeLegacy legacy;
  // Would show up in the returned record if the dangling link were treated as a missing file and
  // migration ran.
  legacy.rows["mono_font"] = "Hack";
  AppConfig config = load_settings_at_startup(legacy.source());
  EXPECT_EQ(config, default_app_config());
  // is_symlink looks at the link itself, while exists follows it. Together they show that the link
  // was not replaced and that no file was created at its target.
  EXPECT_TRUE(std::filesystem::is_symlink(config_path()));
  EXPECT_EQ(std::filesystem::read_symlink(config_path()), target);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(log_text().find("Config file not found"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("is a link that leads to no file"), std::string::npos) << log_text();
  EXPECT_FALSE(check_config_file_replaceable().has_value());
  // An explicit save is refused as well, so later changes cannot overwrite the link either.
  EXPECT_FALSE(save_app_config(config).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(config_path()));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(SettingsAtStartup, FailedSaveStillUsesTheMigratedSettings) {
  // A regular file stands where the configuration folder would have to be, so creating a directory
  // below it fails.
  std::ofstream(env_.root() / "blocker") << "x";
  env_.env().set("XDG_CONFIG_HOME", (env_.root() / "blocker").string());
  FakeLegacy legacy;
  legacy.rows["mono_font"] = "Hack";
  AppConfig config = load_settings_at_startup(legacy.source());
  EXPECT_EQ(config.appearance.mono_font, "Hack");
  EXPECT_NE(log_text().find("warning Failed to write config file: Failed to create config directory: "),
            std::string::npos) << log_text();
}

TEST(LegacySettings, NumbersConvertOnlyFromTheirDecimalText) {
  struct Case {
    const char* text;
    std::uint32_t size;
  };
  // The whole text has to be a number that fits: "15 " fails for its trailing space and 4294967296
  // is one past the largest u32. Refused text leaves the default size of 12.
  for (const auto& c : {Case{"+15", 15}, Case{"15", 15}, Case{"-1", 12}, Case{"abc", 12}, Case{"", 12},
                        Case{"4294967296", 12}, Case{"4294967295", 4294967295u}, Case{"15 ", 12}}) {
    FakeLegacy legacy;
    legacy.rows["code_font_size"] = c.text;
    legacy.rows["code_font_weight"] = c.text;
    AppConfig config = migrate_legacy_settings(legacy.source());
    EXPECT_EQ(config.appearance.code_font_size, c.size) << c.text;
    // The same text goes into both rows. No accepted case is 12, so that size marks a refusal, for
    // which the weight falls back to its own default of 400.
    EXPECT_EQ(config.appearance.code_font_weight, c.size == 12 ? 400u : c.size) << c.text;
  }
  struct HeightCase {
    const char* text;
    double height;
  };
  // Refused texts give the default 1.5. A single leading plus is allowed, but "+-2" must not pass
  // as -2 once the plus is removed. A negative height is taken as it is, without a range check.
  for (const auto& c : {HeightCase{"1.75", 1.75}, HeightCase{"+1.75", 1.75}, HeightCase{"-2", -2.0},
                        HeightCase{".5", 0.5}, HeightCase{"2e0", 2.0}, HeightCase{"tall", 1.5}, HeightCase{"", 1.5},
                        HeightCase{"+", 1.5}, HeightCase{"+-2", 1.5}, HeightCase{"nan(1)", 1.5},
                        HeightCase{"1.75 ", 1.5}}) {
    FakeLegacy heights;
    heights.rows["code_line_height"] = c.text;
    EXPECT_EQ(migrate_legacy_settings(heights.source()).appearance.code_line_height, c.height) << c.text;
  }
}

TEST(LegacySettings, KeybindingsTakeOnlyValuesOfTheRightKind) {
  FakeLegacy legacy;
  legacy.rows["global_modifier_key"] = "alt";
  // Each value is judged separately. The number inside "up" is dropped and the strings around it
  // stay in order; "escape" is not a string and "yank" is not a list, so both keep their defaults.
  // The YAML reader differs, since it takes an unquoted 5 as text.
  legacy.rows["git_keybindings"] = R"({"up": ["k", 1, "ArrowUp"], "escape": 5, "newSession": "n", "yank": "y"})";
  AppConfig config = migrate_legacy_settings(legacy.source());
  EXPECT_EQ(config.keybindings.modifier_key, "alt");
  EXPECT_EQ(config.keybindings.up, (std::vector<std::string>{"k", "ArrowUp"}));
  EXPECT_EQ(config.keybindings.escape, "Escape");
  EXPECT_EQ(config.keybindings.new_session, "n");
  EXPECT_EQ(config.keybindings.yank, (std::vector<std::string>{" ", "y"}));

  // Text that is not JSON costs only the bindings it holds; other rows are still migrated.
  legacy.rows["git_keybindings"] = "not json";
  legacy.rows["mono_font"] = "Hack";
  AppConfig fallback = migrate_legacy_settings(legacy.source());
  EXPECT_EQ(fallback.keybindings.up, default_keybindings_config().up);
  EXPECT_EQ(fallback.appearance.mono_font, "Hack");
}

TEST(LegacySettings, FirstAgentConfigurationOfEachKindWins) {
  FakeLegacy legacy;
  // The first claude entry has neither colour nor letter and is passed over, so the second wins
  // and the third is ignored. One filled field is enough, as codex shows.
  legacy.agents = std::vector<LegacyAgentDisplay>{
      {"claude", "", ""},
      {"claude", "#d97757", "C"},
      {"claude", "#000000", "X"},
      {"codex", "", "O"},
  };
  AppConfig config = migrate_legacy_settings(legacy.source());
  EXPECT_EQ(config.agents.size(), 2u);
  EXPECT_EQ(config.agents.at("claude"), (AgentDisplayConfig{"#d97757", "C"}));
  EXPECT_EQ(config.agents.at("codex"), (AgentDisplayConfig{"", "O"}));
  // A source that gives no agent list at all leads to an empty map, not to a failure.
  legacy.agents.reset();
  EXPECT_TRUE(migrate_legacy_settings(legacy.source()).agents.empty());
}

}  // namespace
}  // namespace quaverlin::settings
