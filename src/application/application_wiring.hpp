#pragma once
// The program's assembly: the parts that live above the application state
// (the session registry, the terminal manager, the servers, the worker
// jobs) are created and plugged in here, once, for every front end (the
// desktop window and the headless program alike).

#include <filesystem>

#include "app/app_state.hpp"
#include "application/headless_front_end.hpp"
#include "startup/startup_hooks.hpp"

namespace quaverlin::application {

// Creates the session registry and the terminal manager and publishes them
// in `state`. Runs before start-up; `data_dir` is the resolved data folder.
void install_application_slots(app::AppState& state, const std::filesystem::path& data_dir);

// The start-up hooks of a program built with every area. `headless` is true
// when no window is attached: the web remote is then the front end (see
// headless_front_end.hpp; `announce` is told how it is reached) and answers
// the start-up migration itself.
[[nodiscard]] startup::StartupHooks application_startup_hooks(bool headless,
                                                              HeadlessAccessAnnounce announce = {});

}  // namespace quaverlin::application
