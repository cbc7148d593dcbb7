#include "app/startup.hpp"

#include <filesystem>

#include "db/agent_configs.hpp"
#include "db/app_settings.hpp"
#include "db/sessions.hpp"
#include "db/startup.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "settings/startup.hpp"

namespace quaverlin::app {
namespace {

// Legacy settings come from the database rows of older versions; a read that
// fails counts as a missing row.
settings::LegacySettingsSource legacy_settings_of(const db::DbHandle& db) {
  settings::LegacySettingsSource source;
  source.read_app_setting = [db](std::string_view key) -> std::optional<std::string> {
    auto value = db::read_app_setting(*db.pool, key);
    if (!value) return std::nullopt;
    return *value;
  };
  source.list_agent_displays = [db]() -> std::optional<std::vector<settings::LegacyAgentDisplay>> {
    auto configs = db::fetch_agent_configs(*db.pool);
    if (!configs) return std::nullopt;
    std::vector<settings::LegacyAgentDisplay> displays;
    displays.reserve(configs->size());
    for (const auto& config : *configs) {
      displays.push_back({config.agent_type, config.color.value_or(""), config.display_letter.value_or("")});
    }
    return displays;
  };
  return source;
}

}  // namespace

Result<void> initialize_app_state(AppState& state) {
  auto log = logging::logger("quaverlin_lib");

  auto data_dir = paths::resolve_data_dir();
  if (!data_dir) return fail(AppError::config("Failed to get app data dir: " + data_dir.error().display()));
  state.publish_data_dir(*data_dir);
  log->info("Data folder: {}", data_dir->string());

  auto db = db::open_database(*data_dir);
  if (!db) return fail(db.error());
  if (auto migrated = db::migrate_database(*db); !migrated) return fail(migrated.error());

  state.publish_settings(settings::load_settings_at_startup(legacy_settings_of(*db)));
  state.db().publish(*db);

  // The id is also made on first use, so a failure here only delays it.
  if (auto device_id = db::ensure_device_id(*db); !device_id) {
    log->warn("Failed to eagerly resolve device_id on startup: {}", device_id.error().display());
  }

  auto handle = state.db().get();
  if (!handle) return fail(handle.error());
  // Session domains never survive a restart: their proxies and DNS entries are gone.
  if (auto cleared = db::clear_active_session_domains(*handle); !cleared) return fail(cleared.error());

  log->info("App initialized successfully");
  return {};
}

}  // namespace quaverlin::app
