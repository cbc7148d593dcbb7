#include "application/session_exit_watch.hpp"

#include "environment_commands/session_environment.hpp"
#include "runtime/runtime.hpp"

namespace quaverlin::application {

void watch_session_process_exits(app::AppState& state, std::shared_ptr<SessionExitChannel> notices) {
  state.runtime().spawn_detached_thread(
      "session process-exit watcher", [&state, notices = std::move(notices)](std::stop_token stop) {
        // Stopping the runtime closes the channel, which wakes the wait.
        std::stop_callback closing(stop, [&notices] { notices->close(); });
        while (auto notice = notices->receive()) {
          if (stop.stop_requested()) break;
          environment_commands::handle_session_processes_exited(state, *notice);
        }
      });
}

}  // namespace quaverlin::application
