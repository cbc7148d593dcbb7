#include "startup/shutdown.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "agent_configs/registration_withdrawal.hpp"
#include "db/agent_configs.hpp"
#include "domains/domain_system.hpp"
#include "environments/process_manager.hpp"
#include "logging/logger.hpp"
#include "projects/file_sync_manager.hpp"
#include "sharing/sharing_service.hpp"
#include "terminal/pty_manager.hpp"

namespace quaverlin::startup {
namespace {

// How long the shutdown waits for the agent CLIs to withdraw our registration.
constexpr std::chrono::milliseconds kRegistrationWithdrawalLimit{1000};
// How long the shutdown waits for the relay to take the ends of the shares.
constexpr std::chrono::milliseconds kShareEndLimit{1000};

struct Progress {
  std::mutex mutex;
  std::condition_variable done;
  std::string current;
  bool finished = false;
};

}  // namespace

std::vector<ShutdownStep> shutdown_steps() {
  return {
      {"stop the web remote", [](app::AppState& state) { state.web_remote_server().stop_held_server(); }},
      {"stop the MCP server", [](app::AppState& state) { state.mcp_server().stop_held_server(); }},
      // Guests are told that the host ended the share, as when the user
      // stops it, rather than watch a view that no longer moves; the shares
      // the program joined are left. A relay that takes nothing holds this
      // step for a moment only.
      {"end the shares",
       [](app::AppState& state) {
         if (auto sharing = state.sharing()) sharing->end_all(kShareEndLimit);
       }},
      // Agents run outside the program are not sent to a server that is
      // gone; a slow agent CLI holds the steps after it for a moment only.
      {"withdraw the agents' MCP registrations",
       [](app::AppState& state) {
         const auto db = state.db().try_get();
         if (!db) return;
         auto configs = db::fetch_agent_configs(*db->pool);
         if (!configs) return;
         agent_configs::withdraw_agent_mcp_registrations(state.runtime(), *configs, kRegistrationWithdrawalLimit);
       }},
      // No copy-pattern file is stored or copied once shutdown has begun.
      {"stop the file watchers",
       [](app::AppState& state) {
         if (auto file_sync = state.file_sync()) file_sync->shutdown();
       }},
      // Agents get their hang-up and recordings are closed while the
      // application can still write them.
      {"stop the terminals",
       [](app::AppState& state) {
         if (auto terminals = state.terminals()) terminals->shutdown_all();
       }},
      // Dev servers and watchers of session environments end with their
      // process groups; the program's own exit would end them too, later.
      {"stop the managed processes",
       [](app::AppState& state) {
         if (auto processes = state.processes()) processes->stop_all(std::chrono::milliseconds(500));
       }},
      {"stop the local domain system",
       [](app::AppState& state) {
         if (auto domains = state.domains()) domains->stop();
       }},
      // Requests waiting for the forge queue end now rather than start during shutdown.
      {"close the forge request queue", [](app::AppState& state) { state.forge_request_queue().close(); }},
  };
}

bool graceful_shutdown(app::AppState& state, std::chrono::milliseconds limit, std::vector<ShutdownStep> steps) {
  auto log = logging::logger("quaverlin_lib");
  auto progress = std::make_shared<Progress>();
  // The thread may outlive this call when a step hangs; it then holds only
  // the shared progress and the state, which lives until the process ends.
  std::thread([&state, progress, steps = std::move(steps)] {
    for (const auto& step : steps) {
      {
        std::lock_guard lock(progress->mutex);
        progress->current = step.name;
      }
      try {
        step.run(state);
      } catch (const std::exception& e) {
        logging::logger("quaverlin_lib")->warn("Shutdown step {} failed: {}", step.name, e.what());
      }
    }
    std::lock_guard lock(progress->mutex);
    progress->finished = true;
    progress->done.notify_all();
  }).detach();

  std::unique_lock lock(progress->mutex);
  if (progress->done.wait_for(lock, limit, [&] { return progress->finished; })) return true;
  log->warn("Graceful shutdown timed out; force-exiting (OS will clean up children)");
  log->warn("Shutdown step still running: {}", progress->current);
  return false;
}

}  // namespace quaverlin::startup
