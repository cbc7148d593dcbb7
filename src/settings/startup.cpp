/*
 * Produces the settings record for start-up by one of three ways. An existing settings file is
 * loaded; without one, the defaults are overlaid with legacy rows and agent displays and saved as
 * the new file; if the path or the file cannot be used, plain defaults are returned. The helpers
 * convert one legacy text each and leave the default in place when it does not fit, so one bad
 * value does not spoil the others. Failures are logged, not returned.
 */
#include "settings/startup.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include "json/parse.hpp"
#include "logging/logger.hpp"
#include "settings/config_file.hpp"

namespace quaverlin::settings {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib"); }

// Decimal digits with an optional leading "+", within 32 bits.
std::optional<std::uint32_t> parse_legacy_u32(std::string_view text) {
  // `from_chars` does not accept a plus sign itself. `+14` gives 14, while `+` alone, `-3` and
  // 4294967296 give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end must be reached as well: `14px` parses as 14 but stops early and is refused.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Standard decimal floating-point text with an optional sign; from_chars
// alone would also take a second sign after "+" and "nan(...)".
std::optional<double> parse_legacy_double(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this test `+-1.5` would lose its plus and be read as -1.5.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void apply_legacy_text(const json::Object& keys, std::string_view key, std::string& field) {
  const json::Value* value = keys.find(key);
  // A missing key or a value of another type leaves the field at its default.
  if (value && value->is_string()) field = value->as_string();
}

// Keeps only the string elements, in their order.
void apply_legacy_list(const json::Object& keys, std::string_view key, std::vector<std::string>& field) {
  const json::Value* value = keys.find(key);
  if (!value || !value->is_array()) return;
  // Cleared only once an array is found. `["k", 5]` gives just `k`, and an empty array empties the
  // list instead of keeping the default keys.
  field.clear();
  for (const auto& element : value->as_array()) {
    if (element.is_string()) field.push_back(element.as_string());
  }
}

void apply_legacy_keybindings(std::string_view text, KeybindingsConfig& keys) {
  auto parsed = json::parse(text);
  // Text that does not parse, or is no object, changes no binding at all; inside an object each
  // key is judged on its own.
  if (!parsed || !parsed->is_object()) return;
  const json::Object& object = parsed->as_object();
  apply_legacy_text(object, "prevChange", keys.prev_change);
  apply_legacy_text(object, "nextChange", keys.next_change);
  apply_legacy_text(object, "visualMode", keys.visual_mode);
  apply_legacy_text(object, "escape", keys.escape);
  apply_legacy_list(object, "up", keys.up);
  apply_legacy_list(object, "down", keys.down);
  apply_legacy_list(object, "left", keys.left);
  apply_legacy_list(object, "right", keys.right);
  apply_legacy_list(object, "yank", keys.yank);
  apply_legacy_text(object, "chatScrollUp", keys.chat_scroll_up);
  apply_legacy_text(object, "chatScrollDown", keys.chat_scroll_down);
  apply_legacy_text(object, "newSession", keys.new_session);
}

}  // namespace

AppConfig migrate_legacy_settings(const LegacySettingsSource& legacy) {
  AppConfig config = default_app_config();
  // An unset reader counts as a missing row, so a source without functions yields the plain
  // defaults.
  auto row = [&](std::string_view key) {
    return legacy.read_app_setting ? legacy.read_app_setting(key) : std::nullopt;
  };
  if (auto v = row("mono_font")) config.appearance.mono_font = *v;
  if (auto v = row("code_font_size")) {
    // Two conditions guard each number: the row must exist and must convert. A stored `abc` keeps
    // the default size.
    if (auto n = parse_legacy_u32(*v)) config.appearance.code_font_size = *n;
  }
  if (auto v = row("code_font_weight")) {
    if (auto n = parse_legacy_u32(*v)) config.appearance.code_font_weight = *n;
  }
  if (auto v = row("code_line_height")) {
    if (auto d = parse_legacy_double(*v)) config.appearance.code_line_height = *d;
  }
  if (auto v = row("global_modifier_key")) config.keybindings.modifier_key = *v;
  if (auto v = row("git_keybindings")) apply_legacy_keybindings(*v, config.keybindings);

  if (!legacy.list_agent_displays) return config;
  if (auto agents = legacy.list_agent_displays()) {
    // The first configuration of each kind, by name, wins.
    for (const auto& agent : *agents) {
      // Skipped before the insert, so a blank configuration does not claim its kind: if the first
      // of a kind has neither colour nor letter and the second has a colour, the second is used.
      // `try_emplace` then leaves an entry that already exists unchanged.
      if (agent.color.empty() && agent.display_letter.empty()) continue;
      config.agents.try_emplace(agent.agent_type, AgentDisplayConfig{agent.color, agent.display_letter});
    }
  }
  return config;
}

AppConfig load_settings_at_startup(const LegacySettingsSource& legacy) {
  auto path = get_config_path();
  if (!path) {
    log()->warn("Could not determine config path, using defaults: {}", path.error().text());
    return default_app_config();
  }
  // Presence is tested apart from loading, so that a file which exists but does not read returns
  // from this block and never reaches the save below, which would replace it.
  if (config_file_present()) {
    auto loaded = load_app_config();
    if (loaded) return std::move(*loaded);
    log()->warn("Failed to load config file, using defaults: {}", loaded.error().text());
    return default_app_config();
  }

  log()->info("Config file not found, migrating portable settings from database...");
  AppConfig config = migrate_legacy_settings(legacy);
  // A failed save is only logged and the migrated record is used anyway. As long as no file
  // exists, the next start migrates again.
  if (auto saved = save_app_config(config); saved) {
    log()->info("Migrated portable settings to {}", path->string());
  } else {
    log()->warn("Failed to write config file: {}", saved.error().text());
  }
  return config;
}

}  // namespace quaverlin::settings
