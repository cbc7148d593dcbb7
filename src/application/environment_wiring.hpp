#pragma once
// The managed command processes of session environments and the local
// domain system, as parts of the application state.

#include <filesystem>

#include "app/app_state.hpp"
#include "startup/startup_hooks.hpp"

namespace quaverlin::application {

// Creates the process manager, whose log lines go out as "session:log"
// events, publishes it in `state`, and starts the watcher that takes a
// session's domain down once its last managed process has ended.
void install_process_manager(app::AppState& state);

// Start-up's local domain step: loads or creates the certificate authority
// in the data folder, publishes the domain system, and starts its resolver
// and proxy when the machine was set up for them before.
void start_local_domain_system(app::AppState& state);

void add_environment_hooks(startup::StartupHooks& hooks);

}  // namespace quaverlin::application
