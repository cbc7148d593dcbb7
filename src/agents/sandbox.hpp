#pragma once
// Whether agents can run sandboxed here. A sandboxed agent reaches the
// network only through the filtering proxy; until that proxy exists in this
// build the sandbox reports itself unavailable and sandboxed starts are
// refused rather than run unfiltered.

#include <string>

namespace quaverlin::agents {

struct SandboxCapability {
  bool available = false;
  std::string reason;  // why not, when unavailable
};

[[nodiscard]] SandboxCapability sandbox_capability();

}  // namespace quaverlin::agents
