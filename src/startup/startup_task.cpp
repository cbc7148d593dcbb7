#include "startup/startup_task.hpp"

#include "analytics/report_app_error.hpp"
#include "logging/logger.hpp"
#include "startup/initialize_app_state.hpp"

namespace quaverlin::startup {

void start_startup_setup_task(app::AppState& state, StartupHooks hooks,
                              std::function<void(const Result<void>&)> on_done) {
  // A thread of its own: start-up may wait a long time for the migration gate.
  state.runtime().spawn_detached_thread(
      "start-up set-up", [&state, hooks = std::move(hooks), on_done = std::move(on_done)](std::stop_token stop) {
        auto started = initialize_app_state(state, hooks, stop);
        if (!started && stop.stop_requested()) {
          // Shut down before start-up finished: nothing failed.
          logging::logger("quaverlin_lib")->info("Start-up ended by shutdown: {}", started.error().display());
        } else if (!started) {
          const auto text = started.error().display();
          logging::logger("quaverlin_lib")->error("Failed to initialize app: {}", text);
          analytics::report_app_error(state, "init", "App init failed: " + text);
        }
        if (on_done) on_done(started);
      });
}

}  // namespace quaverlin::startup
