#pragma once
// The ordered start-up of the application: it turns an empty AppState into a
// working one. Later steps read what earlier steps published, so the order is
// fixed.

#include "app/app_state.hpp"
#include "error/app_error.hpp"

namespace quaverlin::app {

// Runs the start-up steps in order; the first step that must not fail ends
// start-up with its error, leaving what earlier steps published in place.
Result<void> initialize_app_state(AppState& state);

}  // namespace quaverlin::app
