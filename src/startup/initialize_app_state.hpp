#pragma once
// The ordered start-up of the application: it turns an empty AppState into a
// working one. Later steps read what earlier steps published, so the order
// is fixed; the start-up migration must be settled before any session is
// read, and the ready mark comes last.

#include <stop_token>
#include <vector>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "startup/startup_hooks.hpp"
#include "startup/startup_steps.hpp"

namespace quaverlin::startup {

// The steps in their order. A subsystem that joins start-up adds its entry
// here, at its place in the order.
std::vector<StartupStep> ordered_startup_steps();

// Runs the steps; on success the gate says "ready" and "App initialized
// successfully" is logged. The first aborting failure is returned, leaving
// what earlier steps published and started in place. `stop` ends a wait for
// the start-up migration (shutdown during start-up).
Result<void> initialize_app_state(app::AppState& state, const StartupHooks& hooks, std::stop_token stop = {});

}  // namespace quaverlin::startup
