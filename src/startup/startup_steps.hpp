#pragma once
// The ordered start-up as a list of named steps. Each step has its own log
// line and its own failure rule: a step whose subsystem the rest cannot do
// without ends start-up with its error; any other step logs its failure
// under its own text and start-up goes on. Adding a step is one entry in
// `ordered_startup_steps` (initialize_app_state.cpp).

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "app/app_state.hpp"
#include "db/handle.hpp"
#include "error/app_error.hpp"
#include "startup/startup_hooks.hpp"

namespace quaverlin::startup {

// What the steps share while start-up runs: working values that later steps
// read before (or instead of) the published slots.
struct StartupRun {
  app::AppState& state;
  const StartupHooks& hooks;
  std::stop_token stop;
  std::filesystem::path data_dir;
  std::optional<db::DbHandle> db;
};

enum class OnFailure {
  abort_startup,     // the error ends start-up; what earlier steps set up stays
  log_and_continue,  // warn `failure_log` + the error, then the next step
};

struct StartupStep {
  std::string name;
  OnFailure on_failure = OnFailure::abort_startup;
  // The warning's leading text for a step that goes on after a failure.
  std::string failure_log;
  std::function<Result<void>(StartupRun&)> run;
};

// Runs the steps in order, each to its end before the next; returns the
// error of the first aborting step that fails.
Result<void> run_startup_steps(std::span<const StartupStep> steps, StartupRun& run);

}  // namespace quaverlin::startup
