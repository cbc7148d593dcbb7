#pragma once
// The graceful shutdown: named steps, run in order under one deadline. A
// step that hangs is abandoned when the deadline passes (the process ends
// and takes what is left with it); the steps not reached are named in the
// log. Adding a step is one entry in `shutdown_steps`.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/app_state.hpp"

namespace quaverlin::startup {

struct ShutdownStep {
  std::string name;
  std::function<void(app::AppState&)> run;
};

std::vector<ShutdownStep> shutdown_steps();

inline constexpr std::chrono::seconds kGracefulShutdownLimit{5};

// Runs `steps` on a thread of their own and waits up to `limit`; true when
// every step ended in time, else logs "Graceful shutdown timed out;
// force-exiting (OS will clean up children)" with the step it was in.
bool graceful_shutdown(app::AppState& state, std::chrono::milliseconds limit,
                       std::vector<ShutdownStep> steps = shutdown_steps());

}  // namespace quaverlin::startup
