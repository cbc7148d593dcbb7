/*
 * Holds the application's shared slots and hands out copies of what is in them. Readers take a
 * shared lock and writers an exclusive one, so a shared pointer a reader got stays valid after its
 * slot is replaced. The manager slots share one lock, and so do the two fetch maps. Some slots
 * take the latest value published, while those made on first use keep the first. Settings alone
 * can be waited for: publishing them sets a flag and wakes the waiters.
 */
#include "app/app_state.hpp"

#include <mutex>

#include "settings/app_config.hpp"
#include "time/clock.hpp"

namespace quaverlin::app {

// The settings slot is filled from the start, so `settings()` has an object to return before any
// load; `settings_loaded_` stays false, which is how a waiter tells this one from a published one.
AppState::AppState(runtime::Runtime& runtime)
    : runtime_(runtime),
      settings_(std::make_shared<settings::SettingsState>(settings::SettingsState::StillLoading{})) {}

std::filesystem::path AppState::data_dir() const {
  std::shared_lock lock(data_dir_mutex_);
  return data_dir_;
}

void AppState::publish_data_dir(std::filesystem::path dir) {
  std::unique_lock lock(data_dir_mutex_);
  data_dir_ = std::move(dir);
}

std::shared_ptr<settings::SettingsState> AppState::settings() const {
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

std::shared_ptr<settings::SettingsState> AppState::loaded_settings(std::chrono::milliseconds wait) {
  std::unique_lock lock(settings_mutex_);
  // The wait gives up the lock while it sleeps and ends on the flag, the timeout or the stop
  // token. Its result is ignored because the slot is returned in each case. If the flag is already
  // set, it returns without sleeping.
  settings_published_.wait_for(lock, runtime_.stop_token(), wait, [&] { return settings_loaded_; });
  return settings_;
}

void AppState::publish_settings(settings::AppConfig config) {
  publish_settings_state(std::make_shared<settings::SettingsState>(std::move(config), &events()));
}

// Counts as loaded too: a caller in `loaded_settings` wakes and gets this state rather than
// waiting out its time.
void AppState::publish_settings(settings::SettingsState::UnreadableFile unreadable) {
  publish_settings_state(std::make_shared<settings::SettingsState>(std::move(unreadable)));
}

void AppState::publish_settings_state(std::shared_ptr<settings::SettingsState> state) {
  {
    // Pointer and flag change under one lock, so a waiter that sees the flag also gets the new
    // settings.
    std::unique_lock lock(settings_mutex_);
    settings_ = std::move(state);
    settings_loaded_ = true;
  }
  // Wakes all waiters, since one publication satisfies every one of them; done after unlocking so
  // they can take the lock at once.
  settings_published_.notify_all();
}

std::shared_ptr<session_registry::SessionManager> AppState::sessions() const {
  std::shared_lock lock(domain_slots_mutex_);
  return sessions_;
}

void AppState::publish_sessions(std::shared_ptr<session_registry::SessionManager> sessions) {
  std::unique_lock lock(domain_slots_mutex_);
  sessions_ = std::move(sessions);
}

std::shared_ptr<terminal::PtyManager> AppState::terminals() const {
  std::shared_lock lock(domain_slots_mutex_);
  return terminals_;
}

void AppState::publish_terminals(std::shared_ptr<terminal::PtyManager> terminals) {
  std::unique_lock lock(domain_slots_mutex_);
  terminals_ = std::move(terminals);
}

std::shared_ptr<environments::ProcessManager> AppState::processes() const {
  std::shared_lock lock(domain_slots_mutex_);
  return processes_;
}

void AppState::publish_processes(std::shared_ptr<environments::ProcessManager> processes) {
  std::unique_lock lock(domain_slots_mutex_);
  processes_ = std::move(processes);
}

std::shared_ptr<domains::DomainSystem> AppState::domains() const {
  std::shared_lock lock(domain_slots_mutex_);
  return domains_;
}

void AppState::publish_domains(std::shared_ptr<domains::DomainSystem> domains) {
  std::unique_lock lock(domain_slots_mutex_);
  domains_ = std::move(domains);
}

std::shared_ptr<projects::FileSyncManager> AppState::file_sync() const {
  std::shared_lock lock(domain_slots_mutex_);
  return file_sync_;
}

void AppState::publish_file_sync(std::shared_ptr<projects::FileSyncManager> file_sync) {
  // A replaced manager stops its watchers outside the lock.
  std::unique_lock lock(domain_slots_mutex_);
  // After the swap the parameter owns the previous manager, so it is released when the parameter
  // dies, after the unlock below.
  std::swap(file_sync_, file_sync);
  lock.unlock();
}

std::optional<AppState::UserIdentity> AppState::current_user_identity() const {
  std::shared_lock lock(identity_mutex_);
  return identity_;
}

// `persist` runs under the exclusive lock, so it must not call this method or
// `current_user_identity` on the same state: the lock is not recursive and the call would
// deadlock. An empty `persist` is skipped, and a null identity clears the slot.
void AppState::set_current_user_identity(std::optional<UserIdentity> identity, const std::function<void()>& persist) {
  std::unique_lock lock(identity_mutex_);
  identity_ = std::move(identity);
  if (persist) persist();
}

std::map<std::string, std::optional<std::string>> AppState::fetch_status() const {
  std::shared_lock lock(fetch_status_mutex_);
  return fetch_status_;
}

void AppState::set_fetch_status(const std::string& project_id, std::optional<std::string> error) {
  std::unique_lock lock(fetch_status_mutex_);
  // A clean sync stores an empty optional rather than erasing the entry, so a project missing from
  // the map is one with no result recorded yet.
  fetch_status_[project_id] = std::move(error);
}

std::map<std::string, std::string> AppState::last_fetched() const {
  std::shared_lock lock(fetch_status_mutex_);
  return last_fetched_;
}

void AppState::note_project_fetched(const std::string& project_id) {
  // Read before locking, so the lock covers just the map write.
  auto now = time::now_rfc3339();
  std::unique_lock lock(fetch_status_mutex_);
  last_fetched_[project_id] = std::move(now);
}

}  // namespace quaverlin::app

namespace quaverlin::app {

std::shared_ptr<base_update::BaseUpdateRuns> AppState::base_update_runs() const {
  std::shared_lock lock(domain_slots_mutex_);
  return base_update_runs_;
}

// Check and store happen under one exclusive lock, so racing first users end up with one object:
// if A publishes X and then B publishes Y, both get X and the slot never holds Y. Callers must
// therefore go on with the returned pointer, not the one they passed in.
std::shared_ptr<base_update::BaseUpdateRuns> AppState::publish_base_update_runs(
    std::shared_ptr<base_update::BaseUpdateRuns> runs) {
  std::unique_lock lock(domain_slots_mutex_);
  if (!base_update_runs_) base_update_runs_ = std::move(runs);
  return base_update_runs_;
}

std::shared_ptr<sharing::SharingService> AppState::sharing() const {
  std::shared_lock lock(domain_slots_mutex_);
  return sharing_;
}

std::shared_ptr<sharing::SharingService> AppState::publish_sharing(std::shared_ptr<sharing::SharingService> sharing) {
  std::unique_lock lock(domain_slots_mutex_);
  if (!sharing_) sharing_ = std::move(sharing);
  return sharing_;
}

std::shared_ptr<convex_device::BackendSync> AppState::backend_sync() const {
  std::shared_lock lock(domain_slots_mutex_);
  return backend_sync_;
}

std::shared_ptr<convex_device::BackendSync> AppState::publish_backend_sync(
    std::shared_ptr<convex_device::BackendSync> sync) {
  std::unique_lock lock(domain_slots_mutex_);
  if (!backend_sync_) backend_sync_ = std::move(sync);
  return backend_sync_;
}

std::shared_ptr<checkpoint_commands::SessionRefPushes> AppState::session_ref_pushes() const {
  std::shared_lock lock(domain_slots_mutex_);
  return session_ref_pushes_;
}

std::shared_ptr<checkpoint_commands::SessionRefPushes> AppState::publish_session_ref_pushes(
    std::shared_ptr<checkpoint_commands::SessionRefPushes> pushes) {
  std::unique_lock lock(domain_slots_mutex_);
  if (!session_ref_pushes_) session_ref_pushes_ = std::move(pushes);
  return session_ref_pushes_;
}

std::shared_ptr<forge_commands::ForgeCaches> AppState::forge_caches() const {
  std::shared_lock lock(domain_slots_mutex_);
  return forge_caches_;
}

std::shared_ptr<forge_commands::ForgeCaches> AppState::publish_forge_caches(
    std::shared_ptr<forge_commands::ForgeCaches> caches) {
  std::unique_lock lock(domain_slots_mutex_);
  if (!forge_caches_) forge_caches_ = std::move(caches);
  return forge_caches_;
}

std::shared_ptr<const commands::CommandTable> AppState::command_table() const {
  std::shared_lock lock(domain_slots_mutex_);
  return command_table_;
}

// A later table replaces the earlier one, unlike the first-use slots above; whoever already holds
// the earlier table keeps it alive.
void AppState::publish_command_table(std::shared_ptr<const commands::CommandTable> table) {
  std::unique_lock lock(domain_slots_mutex_);
  command_table_ = std::move(table);
}

}  // namespace quaverlin::app
