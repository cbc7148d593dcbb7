#pragma once
// The jobs the background worker runs for each project folder: the project's
// repository and substrate brought up to date with origin (and the outcome
// kept per project), then the configuration branch synchronised; and the
// start-up pass that starts the projects' file watchers.

#include "startup/startup_hooks.hpp"

namespace quaverlin::application {

[[nodiscard]] startup::GroupJob substrate_sync_job();
[[nodiscard]] startup::GroupJob config_sync_job();
// The local mirror of the project's git wiki fetched, when an agent's read
// made one.
[[nodiscard]] startup::GroupJob git_wiki_fetch_job();
// Once at start-up: the copy-pattern watchers of the projects with open sessions.
[[nodiscard]] startup::WorkerJob file_sync_startup_pass();

// The start-up pass; the folder jobs are placed by the application's wiring.
void add_project_jobs(startup::StartupHooks& hooks);

}  // namespace quaverlin::application
