#pragma once
// The preparation of a new session worktree: the project's init commands and
// the agent skills of the worktree's "skills-lock.json". Both run code that
// comes with the repository, so both run only under the project's code
// consent; without it the session's log says which setting grants it.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "environments/log_line.hpp"
#include "environments/version_manager_env.hpp"
#include "error/app_error.hpp"
#include "events/event_emitter.hpp"
#include "project_config/project_config.hpp"
#include "records/record.hpp"
#include "runtime/writer_preferring_shared_mutex.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::session_registry {

struct InitCommandsRun {
  std::filesystem::path worktree;
  std::string session_id;
  project_config::ProjectConfig config;
  bool consent = false;
  // The worktree holds code from outside the project (a fork's pull request
  // under review): nothing runs, whatever the consent, and the line says why
  // without offering to allow or run again.
  bool outside_code = false;
  std::shared_ptr<events::EventEmitter> app;  // "session:log" goes here when set
  // Keeps each failure line in the session's buffer of recent lines.
  std::function<void(const environments::LogLine&)> keep_line;
  std::chrono::seconds limit{300};
  // Asked before each command and while one runs (none: always yes). No
  // ends the running command, as running out of time does, and starts no
  // other; a command ended so is no failure.
  std::function<bool()> keep_going;
  // Whose consent lets the worktree's mise and direnv give the commands
  // their tools (none: they are not asked).
  environments::ConfigConsent version_managers;
};

// Runs the configuration's "init" commands one after the other in the
// worktree (`sh -c`), and reports each failure as a "session:log" line (and
// to `keep_line`).
// Returns the failure lines, in order.
std::vector<environments::LogLine> run_init_commands(const InitCommandsRun& run);

struct SkillsInstallRun {
  std::filesystem::path worktree;
  bool consent = false;
  // As for the init commands.
  bool outside_code = false;
  bool telemetry_enabled = true;
  std::string session_id;
  std::shared_ptr<events::EventEmitter> app;
  std::chrono::seconds limit{120};
  // As for the init commands.
  std::function<bool()> keep_going;
  // Where the tool's Node comes from, as for the init commands: the worktree's
  // version managers (nvm, fnm, mise…), under the project's consent.
  environments::ConfigConsent version_managers;
};

// The pinned skills tool's install from the lock file ("experimental_install")
// when the worktree holds "skills-lock.json"; nothing without the tool's
// checked install. What it writes never becomes the session's work: files
// of the worktree it changed are put back as they were, new ones stay for
// the agent on the worktree's list of copied files. Returns the number of
// runs started (0 or 1).
int run_skills_install(const SkillsInstallRun& run);

// The project's lock between its deletion and the background set-up of its
// new sessions. The deletion holds it from before its sessions end until its
// rows are gone; a set-up holds it while it watches the project's files and
// writes to the project's repository, having found under it that its session
// and project are still there. So a set-up either ends before the deletion
// removes anything, or finds nothing left and does nothing.
std::shared_ptr<std::mutex> project_teardown_lock(SessionManager& manager, std::string_view project_id);

// The project's lock between its deletion and the fetches of its substrate
// refs: fetches share it (they wait neither for each other nor for the
// set-ups' pushes), the deletion holds it alone from the archive until the
// rows are gone. So a fetch either ends before the deletion touches the
// folder, or finds the project gone and writes nothing. A deletion that
// waits for the fetches under way goes before the fetches that start after
// it, so that pickers whose fetches overlap cannot hold it off.
std::shared_ptr<runtime::WriterPreferringSharedMutex> project_refs_fetch_lock(SessionManager& manager,
                                                                              std::string_view project_id);

// What a session's set-up runs in its worktree once the project's lock is
// let go (its init commands, its skills install). It starts only while the
// session is there, and ends with it: the session's end turns `live` false,
// which ends the command running (its group gets SIGTERM, then SIGKILL) and
// starts no other, and waits until the run is dropped.
class SessionSetupRun {
 public:
  explicit SessionSetupRun(std::string session_id);
  ~SessionSetupRun();
  SessionSetupRun(const SessionSetupRun&) = delete;
  SessionSetupRun& operator=(const SessionSetupRun&) = delete;

  [[nodiscard]] bool live() const { return !stopped_.load(); }
  // Whether what it runs goes on: its session is there and the program is
  // not shutting down.
  [[nodiscard]] bool goes_on(const std::stop_token& stop) const { return live() && !stop.stop_requested(); }

 private:
  friend void stop_session_setup_runs(const std::string& session_id);
  friend Result<std::unique_ptr<SessionSetupRun>> begin_exclusive_session_setup_run(const SessionManager& manager,
                                                                                     const std::string& session_id);
  struct Unlisted {};
  SessionSetupRun(std::string session_id, Unlisted);
  std::string session_id_;
  std::atomic<bool> stopped_{false};
};

// A run for the session, or none when the session has left the registry.
// Called under the project's teardown lock: a deletion of the project ends
// the project's sessions under that lock, before they leave the registry.
std::unique_ptr<SessionSetupRun> begin_session_setup_run(const SessionManager& manager,
                                                         const std::string& session_id);

// The same, as the only set-up run of the session: none while another is
// live (invalid_operation, in words the user reads), none when the session
// has left the registry (not_found). The look and the registration are one
// step, so two requests at once cannot both start a run.
Result<std::unique_ptr<SessionSetupRun>> begin_exclusive_session_setup_run(const SessionManager& manager,
                                                                           const std::string& session_id);

// Stops the session's set-up runs and waits until each has ended.
void stop_session_setup_runs(const std::string& session_id);

// "exit code: N", or "0x%08x" for a code with the highest bit set.
std::string exit_status_text(int code);

}  // namespace quaverlin::session_registry
