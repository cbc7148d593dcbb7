#pragma once
// The start-up set-up task: runs the ordered start-up on the runtime and
// reports a failed start-up to the user ("Failed to initialize app: " in
// the log, "App init failed: " as the application error "init"). Nothing
// waits for it; the outcome goes to `on_done`.

#include <functional>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "startup/startup_hooks.hpp"

namespace quaverlin::startup {

void start_startup_setup_task(app::AppState& state, StartupHooks hooks,
                              std::function<void(const Result<void>&)> on_done = {});

}  // namespace quaverlin::startup
