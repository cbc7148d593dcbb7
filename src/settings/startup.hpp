#pragma once
// The settings at start-up: the settings file when there is one, else a new
// file built from the legacy settings kept in the database.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/app_config.hpp"

namespace quaverlin::settings {

// The colour and letter of one agent configuration.
struct LegacyAgentDisplay {
  std::string agent_type;
  std::string color;
  std::string display_letter;
};

// Where the legacy settings come from: rows of `app_settings` by key, and the
// agent configurations ordered by name. nullopt stands for a missing row or a
// failed read alike.
struct LegacySettingsSource {
  std::function<std::optional<std::string>(std::string_view key)> read_app_setting;
  std::function<std::optional<std::vector<LegacyAgentDisplay>>()> list_agent_displays;
};

// The default settings with every legacy value that is present and converts.
AppConfig migrate_legacy_settings(const LegacySettingsSource& legacy);

// Never fails: the stored settings; or, when there is no settings file, the
// legacy settings, saved as the new file; or, when the path is unknown or the
// file does not read, the defaults (and a broken file is left as it is).
AppConfig load_settings_at_startup(const LegacySettingsSource& legacy);

}  // namespace quaverlin::settings
