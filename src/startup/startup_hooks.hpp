#pragma once
// What the program plugs into start-up: the servers it is built with, the
// answer to the start-up migration when no front end is attached, and the
// jobs of the background worker loop. Servers live above the application
// state, so start-up reaches them only through these callbacks.

#include <chrono>
#include <memory>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/server_slot.hpp"
#include "error/app_error.hpp"
#include "startup/worker_job.hpp"

namespace quaverlin::startup {

// Starts a server bound to loopback (the MCP server): the running server,
// or the error that the start-up log names.
struct ServerStarter {
  std::string name;
  app::ServerSlot& (app::AppState::*slot)();
  std::function<Result<std::shared_ptr<app::RunningServer>>(app::AppState&)> start;
};

struct WorkerLoopOptions {
  std::chrono::milliseconds first_delay = std::chrono::seconds(10);
  std::chrono::milliseconds period = std::chrono::seconds(60);
  // Whether the machine is online; the default asks for a route to a public
  // address, else to the proxies and the projects' remotes (name lookups
  // only), sending nothing else.
  std::function<bool()> network_probe;
};

struct StartupHooks {
  // Front ends other than the desktop window (the web remote of a headless
  // program), started once the database and the settings are published and
  // before start-up waits for the migration gate, so that they can drive
  // the start-up migration. Each logs its own outcome and never fails.
  std::vector<std::function<void(app::AppState&)>> early_front_ends;

  // Runs before start-up waits for the migration gate, once the database is
  // published: the headless program answers the preflight itself here.
  std::function<void(app::AppState&, std::stop_token)> settle_startup_migration;

  // Looks up the program of each agent configuration and enters the usable
  // configurations in the agent registry, once the start-up migration is
  // settled and the session domains are cleared, before the sessions are
  // loaded. Its error (the configurations cannot be read) ends start-up; a
  // program that is not installed only leaves its configuration out.
  std::function<Result<void>(app::AppState&)> check_agent_executables;

  // Fill the application state from the database before any server can be
  // reached (the session registry and its start-up scans), in this order,
  // once the start-up migration is settled. Each logs its own failures.
  std::vector<std::function<void(app::AppState&)>> before_servers;

  // Loopback servers, started in this order after the sessions are loaded.
  std::vector<ServerStarter> servers;
  // The web remote's own auto-start: starts it when the settings enable it
  // with both credentials and none runs yet, logging either outcome and
  // never failing. Empty while the program is built without the web remote.
  std::function<void(app::AppState&)> auto_start_web_remote;

  // Local services started once the background tasks run, just before the
  // application is marked ready (the local domain system). Each logs its own
  // outcome and never fails start-up.
  std::vector<std::function<void(app::AppState&)>> local_services;

  // One-shot passes started beside the worker loop (the file-sync pass, the
  // project repository pass, the orphan clean-up), each a task of its own
  // under its time limit; start-up does not wait for them.
  std::vector<WorkerJob> startup_passes;

  WorkerLoopOptions worker;
  // Run on every online cycle, in order, after the repository pass.
  std::vector<WorkerJob> worker_jobs;
  // Run for each project folder by the repository pass, in order.
  std::vector<GroupJob> group_jobs;
};

}  // namespace quaverlin::startup
