#pragma once
// The migration tool's threads: the network threads its sync-backend client
// runs on, built before the run starts. A runtime that cannot be built, and
// a run stopped by an internal failure, end the process with status 101.

#include <functional>
#include <memory>
#include <ostream>

#include "runtime/runtime.hpp"

namespace quaverlin::migration {

inline constexpr int kInternalFailureStatus = 101;

using RuntimeFactory = std::function<std::unique_ptr<runtime::Runtime>()>;

// One network thread per core, one blocking thread.
std::unique_ptr<runtime::Runtime> make_tool_runtime();

// Builds the runtime with `make` and runs `body` on it; the body's status,
// or 101 with a line on `err` when the runtime cannot be built or the body
// throws.
int run_on_runtime(const RuntimeFactory& make, const std::function<int(runtime::Runtime&)>& body, std::ostream& err);

}  // namespace quaverlin::migration
