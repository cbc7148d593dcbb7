/*
 * Builds the threaded runtime and runs the tool's body on it, turning exceptions from either step
 * into an exit status, with separate handlers so that the message tells which one failed.
 */
#include "migration/tool_runtime.hpp"

#include <algorithm>
#include <exception>
#include <thread>

namespace quaverlin::migration {

std::unique_ptr<runtime::Runtime> make_tool_runtime() {
  runtime::RuntimeOptions options;
  // The core count may be reported as 0 when unknown; one thread is then used.
  options.io_threads = std::max(1u, std::thread::hardware_concurrency());
  options.blocking_threads = 1;
  return std::make_unique<runtime::Runtime>(std::move(options));
}

int run_on_runtime(const RuntimeFactory& make, const std::function<int(runtime::Runtime&)>& body, std::ostream& err) {
  std::unique_ptr<runtime::Runtime> runtime;
  try {
    runtime = make();
  } catch (const std::exception& e) {
    err << "Failed building the Runtime: " << e.what() << "\n";
    err.flush();
    return kInternalFailureStatus;
  }
  // A factory can also return null without throwing, which must be caught before the dereference
  // below.
  if (!runtime) {
    err << "Failed building the Runtime: no runtime\n";
    err.flush();
    return kInternalFailureStatus;
  }
  try {
    return body(*runtime);
  } catch (const std::exception& e) {
    err << "internal failure stopped the run: " << e.what() << "\n";
  } catch (...) {
    err << "internal failure stopped the run\n";
  }
  err.flush();
  return kInternalFailureStatus;
}

}  // namespace quaverlin::migration
