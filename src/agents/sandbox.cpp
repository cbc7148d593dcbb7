/*
 * Gives a fixed answer that nothing on the host changes: unavailable, with the reason and the way
 * round it.
 */
#include "agents/sandbox.hpp"

namespace quaverlin::agents {

SandboxCapability sandbox_capability() {
  return SandboxCapability{false,
                           "the network-filtering proxy that sandboxed agents need is not part of this build; start "
                           "the agent without the sandbox"};
}

}  // namespace quaverlin::agents
