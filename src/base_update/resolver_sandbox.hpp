#pragma once
// The sandbox a sandboxed session's resolver agent runs in: the one its own
// agent and its guest agents run in, which the application hands the base
// update (it lies above it).
#include <filesystem>
#include <functional>
#include <string_view>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "terminal/pty_child.hpp"

namespace quaverlin::base_update {

struct ResolverSandbox {
  // The command line that runs `command` confined, `folder` its only
  // writable one besides what the agent CLI needs to run, its network only
  // through the filtering proxy, registered there as `terminal_id` (which
  // names the session). A failure (no sandbox here, no proxy) means nothing
  // may run.
  std::function<Result<terminal::PtyCommand>(app::AppState& state, std::string_view terminal_id,
                                             std::string_view agent_type, const std::filesystem::path& folder,
                                             terminal::PtyCommand command)>
      wrap;
  // Forgets what `wrap` set up for `terminal_id`, once its run has ended.
  std::function<void(std::string_view terminal_id)> release;
};

// Without one, a sandboxed session's resolver agent is refused its start.
void set_resolver_sandbox(ResolverSandbox sandbox);

}  // namespace quaverlin::base_update
