#pragma once
// The application state: created once at start-up and reached by every
// command, the web remote and the MCP server until the process ends. Each
// slot has its own lock; start-up fills the slots in a fixed order.

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "db/handle.hpp"
#include "events/event_emitter.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_state.hpp"

namespace quaverlin::app {

class AppState {
 public:
  explicit AppState(runtime::Runtime& runtime);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  [[nodiscard]] runtime::Runtime& runtime() { return runtime_; }
  [[nodiscard]] events::EventEmitter& events() { return events_; }

  // The data folder; empty until start-up has resolved it.
  [[nodiscard]] std::filesystem::path data_dir() const;
  void publish_data_dir(std::filesystem::path dir);

  // The settings; the defaults until start-up has loaded the settings file.
  [[nodiscard]] std::shared_ptr<settings::SettingsState> settings() const;
  void publish_settings(settings::AppConfig config);

  // The database; empty ("Database not initialized") until start-up has
  // opened and migrated it.
  [[nodiscard]] db::DbSlot& db() { return db_; }
  [[nodiscard]] const db::DbSlot& db() const { return db_; }

 private:
  runtime::Runtime& runtime_;
  events::EventEmitter events_;

  mutable std::shared_mutex data_dir_mutex_;
  std::filesystem::path data_dir_;

  mutable std::shared_mutex settings_mutex_;
  std::shared_ptr<settings::SettingsState> settings_;

  db::DbSlot db_;
};

}  // namespace quaverlin::app
