#pragma once
// The jobs the background worker runs for each project folder: the project's
// repository and substrate brought up to date with origin (and the outcome
// kept per project), then the configuration branch synchronised.

#include "startup/startup_hooks.hpp"

namespace quaverlin::application {

[[nodiscard]] startup::GroupJob substrate_sync_job();
[[nodiscard]] startup::GroupJob config_sync_job();

void add_project_jobs(startup::StartupHooks& hooks);

}  // namespace quaverlin::application
