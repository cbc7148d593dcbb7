#pragma once
// The follow-up work of an agent configuration (registering our MCP server,
// switching tool auto-approval) runs off the command's thread, so a command
// never waits for an agent CLI. Work for one agent type runs one piece at a
// time in the order it was posted: twenty quick toggles of auto-approval
// end in the state of the last one, whatever the threads' timing.

#include <functional>
#include <string>

#include "runtime/runtime.hpp"

namespace quaverlin::agent_configs {

// Queues `work` behind earlier work of `agent_type`; a task of `runtime`
// drains the queue. Refused (dropped) once the runtime is shutting down.
void post_follow_up(runtime::Runtime& runtime, const std::string& agent_type, std::function<void()> work);

// Waits until no follow-up work is queued or running (tests, benchmarks).
void wait_for_follow_ups();

}  // namespace quaverlin::agent_configs
