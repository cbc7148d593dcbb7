#pragma once
// The application state: created once at start-up and reached by every
// command, the web remote and the MCP server until the process ends. Each
// slot has its own lock; start-up fills the slots in a fixed order.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "db/handle.hpp"
#include "events/event_emitter.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_state.hpp"

namespace quaverlin::app {

// A server the application runs until told to stop (the web remote). Its
// module implements it; the state only keeps the one that runs.
class RunningServer {
 public:
  virtual ~RunningServer() = default;
  // Closes the listener before returning; connections already open end on
  // their own. Calling it again does nothing.
  virtual void stop() = 0;
};

// The slot of one running server. Starting and stopping go through `with`,
// which holds the slot's lock for the whole change, so two starts never
// interleave and a stop never misses a server being put in.
class ServerSlot {
 public:
  template <class F>
  auto with(F change) {
    std::lock_guard lock(mutex_);
    return change(server_);
  }
  [[nodiscard]] bool running() const {
    std::lock_guard lock(mutex_);
    return server_ != nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<RunningServer> server_;
};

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

  // The web remote server while it runs.
  [[nodiscard]] ServerSlot& web_remote_server() { return web_remote_server_; }

 private:
  runtime::Runtime& runtime_;
  events::EventEmitter events_;

  mutable std::shared_mutex data_dir_mutex_;
  std::filesystem::path data_dir_;

  mutable std::shared_mutex settings_mutex_;
  std::shared_ptr<settings::SettingsState> settings_;

  db::DbSlot db_;

  ServerSlot web_remote_server_;
};

}  // namespace quaverlin::app
