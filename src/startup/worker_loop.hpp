#pragma once
// The background worker loop: after a first delay, one cycle at once and one
// every period after (a cycle that overruns is followed at once by the
// cycles it missed). A cycle checks the network (an offline cycle stops
// there), runs the repository pass over the project folders, announces
// "git:fetch_complete" and then runs the worker jobs in order. Nothing a job
// does ends the cycle or the loop; the loop ends when the runtime stops.

#include <functional>
#include <vector>

#include "app/app_state.hpp"
#include "startup/network_probe.hpp"
#include "startup/startup_hooks.hpp"
#include "startup/worker_job.hpp"

namespace quaverlin::startup {

// Starts the loop on a thread of its own, tracked by the runtime as
// "background worker loop"; its jobs are tracked as "worker job: <name>", so
// a shutdown that cannot wait for them names them.
void start_background_workers(app::AppState& state, WorkerLoopOptions options, std::vector<WorkerJob> jobs,
                              std::vector<GroupJob> group_jobs);

// Starts each pass as a task of its own ("start-up pass: <name>"); a pass
// that fails or throws is one warning.
void start_startup_passes(app::AppState& state, const std::vector<WorkerJob>& passes);

// The project groups of the stored projects: one per working folder, in the
// order of the first project of each folder; nothing while the database is
// not open or cannot be read.
std::vector<ProjectGroup> read_project_groups(const app::AppState& state);

// The loop's network check when its options name none: a NetworkProbe
// with `route` that, when no public address has a route, tries the hosts
// of network_check_hosts for project_remotes, read only then. It holds the
// addresses its lookups found between cycles; `state` outlives it.
std::function<bool()> project_network_probe(const app::AppState& state, NetworkProbe::RouteCheck route = has_route);

// How the network check reaches each project folder's remote "origin" (the
// URL git connects to, and the proxy git's settings name for it); folders
// that do not open as a repository, or have no origin, give nothing.
std::vector<RemoteReach> project_remotes(const app::AppState& state);

}  // namespace quaverlin::startup
