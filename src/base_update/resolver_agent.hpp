#pragma once
// The resolver agent's processes as the session's end sees them.
#include <string_view>

namespace quaverlin::base_update {

// Ends, at once, the session's resolver agents (their process groups) and
// whatever they started that carries their process tag, wherever it moved:
// also what an agent that ended by itself left running.
void end_session_resolver_agents(std::string_view session_id);

struct RunCell;
// Ends the resolver agent of a run whose cancel was asked, if one works on
// it, and waits until its turn has let go of the run.
void end_resolver_agent_turn(RunCell& cell, std::string_view session_id);

}  // namespace quaverlin::base_update
