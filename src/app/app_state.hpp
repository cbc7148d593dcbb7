#pragma once
// The application state: created once at start-up and reached by every
// command, the web remote and the MCP server until the process ends. Each
// slot has its own lock; start-up fills the slots in a fixed order.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "app/request_queue.hpp"
#include "app/server_slot.hpp"
#include "app/startup_gate.hpp"
#include "db/handle.hpp"
#include "events/event_emitter.hpp"
#include "runtime/keyed_mutex.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_state.hpp"

namespace quaverlin::session_registry {
class SessionManager;
}
namespace quaverlin::terminal {
class PtyManager;
}
namespace quaverlin::environments {
class ProcessManager;
}
namespace quaverlin::domains {
class DomainSystem;
}
namespace quaverlin::base_update {
class BaseUpdateRuns;
}
namespace quaverlin::commands {
class CommandTable;
}
namespace quaverlin::checkpoint_commands {
class SessionRefPushes;
}
namespace quaverlin::forge_commands {
class ForgeCaches;
}
namespace quaverlin::projects {
class FileSyncManager;
}
namespace quaverlin::sharing {
class SharingService;
}
namespace quaverlin::convex_device {
struct BackendSync;
}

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

  // The settings; until start-up has loaded the settings file, a stand-in
  // whose defaults only the program's own readers get (commands that show
  // or change the settings are refused).
  [[nodiscard]] std::shared_ptr<settings::SettingsState> settings() const;
  // The same, once start-up has loaded them: waits up to `wait` (or until
  // the program stops) and then gives whatever is held, the stand-in still
  // if start-up never got that far.
  [[nodiscard]] std::shared_ptr<settings::SettingsState> loaded_settings(std::chrono::milliseconds wait);
  void publish_settings(settings::AppConfig config);
  // The defaults in place of a settings file that does not read.
  void publish_settings(settings::SettingsState::UnreadableFile unreadable);

  // The database; empty ("Database not initialized") until start-up has
  // opened and migrated it.
  [[nodiscard]] db::DbSlot& db() { return db_; }
  [[nodiscard]] const db::DbSlot& db() const { return db_; }

  // The same database slot and event emitter as shared pointers that do not
  // own them, for parts that keep one (they live no longer than the state).
  [[nodiscard]] std::shared_ptr<db::DbSlot> shared_db() { return {std::shared_ptr<void>{}, &db_}; }
  [[nodiscard]] std::shared_ptr<events::EventEmitter> shared_events() { return {std::shared_ptr<void>{}, &events_}; }

  // The registry of open sessions and the terminal manager: null until the
  // program has created them (before start-up runs). They are declared
  // here only, so the state does not depend on their modules.
  [[nodiscard]] std::shared_ptr<session_registry::SessionManager> sessions() const;
  void publish_sessions(std::shared_ptr<session_registry::SessionManager> sessions);
  [[nodiscard]] std::shared_ptr<terminal::PtyManager> terminals() const;
  void publish_terminals(std::shared_ptr<terminal::PtyManager> terminals);
  // The managed command processes of session environments and the local
  // domain system (certificate authority, resolver, reverse proxy): null
  // until the program has created them, like the two above.
  [[nodiscard]] std::shared_ptr<environments::ProcessManager> processes() const;
  void publish_processes(std::shared_ptr<environments::ProcessManager> processes);
  [[nodiscard]] std::shared_ptr<domains::DomainSystem> domains() const;
  void publish_domains(std::shared_ptr<domains::DomainSystem> domains);
  // The watchers of the projects' copy-pattern files in their sessions'
  // worktrees: null until the program has created the manager.
  [[nodiscard]] std::shared_ptr<projects::FileSyncManager> file_sync() const;
  void publish_file_sync(std::shared_ptr<projects::FileSyncManager> file_sync);

  // The in-memory base-update runs, one per session started since launch.
  // Made by the base-update module on first use: publishing keeps the first
  // registry published and answers the one in place.
  [[nodiscard]] std::shared_ptr<base_update::BaseUpdateRuns> base_update_runs() const;
  std::shared_ptr<base_update::BaseUpdateRuns> publish_base_update_runs(
      std::shared_ptr<base_update::BaseUpdateRuns> runs);

  // The background pushes of sessions' refs after their checkpoints. Made
  // on first use like the runs above.
  [[nodiscard]] std::shared_ptr<checkpoint_commands::SessionRefPushes> session_ref_pushes() const;
  std::shared_ptr<checkpoint_commands::SessionRefPushes> publish_session_ref_pushes(
      std::shared_ptr<checkpoint_commands::SessionRefPushes> pushes);

  // The forge commands' resolutions and user names. Made on first use like
  // the runs above.
  [[nodiscard]] std::shared_ptr<forge_commands::ForgeCaches> forge_caches() const;
  std::shared_ptr<forge_commands::ForgeCaches> publish_forge_caches(std::shared_ptr<forge_commands::ForgeCaches> caches);

  // Live session sharing (shares of this device and sessions it joined).
  // Made on first use like the runs above.
  [[nodiscard]] std::shared_ptr<sharing::SharingService> sharing() const;
  std::shared_ptr<sharing::SharingService> publish_sharing(std::shared_ptr<sharing::SharingService> sharing);

  // The connection to the sync backend (empty until configured). Made on
  // first use like the runs above.
  [[nodiscard]] std::shared_ptr<convex_device::BackendSync> backend_sync() const;
  std::shared_ptr<convex_device::BackendSync> publish_backend_sync(std::shared_ptr<convex_device::BackendSync> sync);

  // The command table the web remote serves, published by the program before
  // start-up: the application's table, or the desktop program's copy of it
  // with the shell's rows. While none is published the web remote refuses to
  // start.
  [[nodiscard]] std::shared_ptr<const commands::CommandTable> command_table() const;
  void publish_command_table(std::shared_ptr<const commands::CommandTable> table);

  // The start-up gate: the migration hand-off and the ready flag.
  [[nodiscard]] StartupGate& startup_gate() { return startup_gate_; }

  // The running servers.
  [[nodiscard]] ServerSlot& mcp_server() { return mcp_server_; }
  [[nodiscard]] ServerSlot& web_remote_server() { return web_remote_server_; }
  // Beside the web remote's slot, kept by its module: the settings' web
  // remote section the slot was last brought in line with (nullopt until it
  // first was), and why the slot does not follow that section, until a save
  // of the settings has said so.
  struct WebRemoteFollowed {
    std::optional<settings::WebRemoteConfig> section;
    std::optional<std::string> untold;
  };
  // Runs `change` on it under its lock, held for the whole of `change`: two
  // callers never bring the web remote in line at once.
  template <class F>
  auto with_web_remote_followed(F change) {
    std::lock_guard lock(web_remote_followed_mutex_);
    return change(web_remote_followed_);
  }

  // Kept by the background worker loop; true until a check finds the
  // machine offline.
  [[nodiscard]] std::atomic<bool>& network_online() { return network_online_; }
  // Set by an explicit quit, never cleared: an exit then never asks.
  [[nodiscard]] std::atomic<bool>& quit_requested() { return quit_requested_; }

  // Forge requests made through the queue run at most 4 at a time.
  static constexpr std::size_t kForgeRequestPermits = 4;
  [[nodiscard]] RequestQueue& forge_request_queue() { return forge_request_queue_; }

  // One lock per session id: materialising or checking a session's worktree
  // holds it, so two tasks never build the same worktree at once.
  [[nodiscard]] runtime::KeyedMutex<std::string>& worktree_locks() { return worktree_locks_; }

  // The signed-in user as the front end reports it; none until it does.
  struct UserIdentity {
    std::string user_id;
    std::string display_name;
  };
  [[nodiscard]] std::optional<UserIdentity> current_user_identity() const;
  // Sets it and runs `persist` before anyone sees the change, so that the
  // slot and what `persist` writes describe the same identity.
  void set_current_user_identity(std::optional<UserIdentity> identity, const std::function<void()>& persist);

  // The last substrate sync error of each project (none when the last sync
  // was clean), written by the background workers.
  [[nodiscard]] std::map<std::string, std::optional<std::string>> fetch_status() const;
  void set_fetch_status(const std::string& project_id, std::optional<std::string> error);
  // When each project's repository last fetched from its remotes without a
  // failure (RFC 3339), by the background workers or on the user's asking.
  [[nodiscard]] std::map<std::string, std::string> last_fetched() const;
  void note_project_fetched(const std::string& project_id);

 private:
  void publish_settings_state(std::shared_ptr<settings::SettingsState> state);

  runtime::Runtime& runtime_;
  events::EventEmitter events_;

  mutable std::shared_mutex data_dir_mutex_;
  std::filesystem::path data_dir_;

  mutable std::shared_mutex settings_mutex_;
  std::condition_variable_any settings_published_;
  bool settings_loaded_ = false;
  std::shared_ptr<settings::SettingsState> settings_;

  db::DbSlot db_;
  mutable std::shared_mutex domain_slots_mutex_;
  std::shared_ptr<session_registry::SessionManager> sessions_;
  std::shared_ptr<terminal::PtyManager> terminals_;
  std::shared_ptr<environments::ProcessManager> processes_;
  std::shared_ptr<domains::DomainSystem> domains_;
  // After the database and the events: its watcher threads use both, so it
  // is dropped (and its threads joined) first.
  std::shared_ptr<projects::FileSyncManager> file_sync_;
  std::shared_ptr<base_update::BaseUpdateRuns> base_update_runs_;
  std::shared_ptr<checkpoint_commands::SessionRefPushes> session_ref_pushes_;
  std::shared_ptr<forge_commands::ForgeCaches> forge_caches_;
  std::shared_ptr<sharing::SharingService> sharing_;
  std::shared_ptr<convex_device::BackendSync> backend_sync_;
  std::shared_ptr<const commands::CommandTable> command_table_;
  StartupGate startup_gate_;
  ServerSlot mcp_server_;
  ServerSlot web_remote_server_;
  std::mutex web_remote_followed_mutex_;
  WebRemoteFollowed web_remote_followed_;
  std::atomic<bool> network_online_{true};
  std::atomic<bool> quit_requested_{false};
  RequestQueue forge_request_queue_{kForgeRequestPermits};
  runtime::KeyedMutex<std::string> worktree_locks_;

  mutable std::shared_mutex identity_mutex_;
  std::optional<UserIdentity> identity_;

  mutable std::shared_mutex fetch_status_mutex_;
  std::map<std::string, std::optional<std::string>> fetch_status_;
  std::map<std::string, std::string> last_fetched_;
};

}  // namespace quaverlin::app
