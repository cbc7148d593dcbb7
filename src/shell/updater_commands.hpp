#pragma once
// The updater as the program uses it: the background check that announces a
// new version once ("update-available"), and the front end's check and
// installation.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "shell/invoke_router.hpp"
#include "shell/updater.hpp"

namespace quaverlin::app {
class AppState;
}

namespace quaverlin::shell {

struct Shell;

// Remembers the last version announced, so each new version is announced once.
class UpdateAnnouncer {
 public:
  // True when `version` should be announced now (and remembers it).
  bool should_announce(const std::string& version);

 private:
  std::optional<std::string> last_;
};

// One pass of the background check; emits "update-available" for a new version.
void run_update_check(app::AppState& state, const UpdaterConfig& config, UpdateAnnouncer& announcer);

// Starts the background check: 15 s after start, then every 3 hours.
void start_update_check_loop(app::AppState& state);

// `install_update`: null when installed, else the failure's text; a feed that
// no longer offers a newer version is one ("No newer version is offered any
// more: nothing was installed"), so that the window is not restarted, ending
// every agent, for an update that never came.
Result<void> install_update(const UpdaterConfig& config);

void updater_check_for_front_end(Shell& shell, InvokeReply reply);
void updater_install_for_front_end(Shell& shell, InvokeReply reply);

}  // namespace quaverlin::shell
