/*
 * Queues one withdrawal for each agent type and waits a limited time for them to finish. The
 * queued work and the waiting caller share a counter: it is raised before a withdrawal is posted
 * and lowered when that withdrawal has run.
 */
#include "agent_configs/registration_withdrawal.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "agent_configs/follow_up.hpp"
#include "agent_configs/mcp_registration.hpp"
#include "logging/logger.hpp"
#include "mcp_auth/server_address.hpp"

namespace quaverlin::agent_configs {
namespace {

struct Pending {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t left = 0;  // under mutex
};

}  // namespace

void withdraw_agent_mcp_registrations(runtime::Runtime& runtime, const std::vector<db::AgentConfig>& configs,
                                      std::chrono::milliseconds limit) {
  const auto port = mcp_auth::listening_mcp_server_port();
  // A runtime that is shutting down takes no follow-up work.
  if (!port || runtime.stopping()) return;
  // Shared ownership keeps the mutex and counter alive for work that finishes after the wait has
  // timed out and this function has returned.
  auto pending = std::make_shared<Pending>();
  std::set<std::string, std::less<>> seen;
  for (const auto& config : configs) {
    if (!seen.insert(config.agent_type).second) continue;
    {
      std::lock_guard lock(pending->mutex);
      // Counted before posting, since the work may run at once and lower the counter.
      ++pending->left;
    }
    post_follow_up(runtime, config.agent_type, [pending, config, port = *port] {
      withdraw_agent_mcp_config(config, port);
      std::lock_guard lock(pending->mutex);
      --pending->left;
      pending->done.notify_all();
    });
  }
  std::unique_lock lock(pending->mutex);
  // The wait releases the lock, which the workers need to lower the counter.
  if (!pending->done.wait_for(lock, limit, [&] { return pending->left == 0; })) {
    logging::logger("quaverlin_lib::domain::agent_mcp_config")
        ->info("{} agent type(s) still withdrawing the Quaverlin MCP registration; left to finish as the program ends",
               pending->left);
  }
}

}  // namespace quaverlin::agent_configs
