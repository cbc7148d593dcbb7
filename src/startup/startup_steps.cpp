#include "startup/startup_steps.hpp"

#include <chrono>

#include "logging/logger.hpp"

namespace quaverlin::startup {

Result<void> run_startup_steps(std::span<const StartupStep> steps, StartupRun& run) {
  auto log = logging::logger("quaverlin_lib");
  std::size_t number = 0;
  for (const auto& step : steps) {
    ++number;
    // Shutdown has begun: what the remaining steps would start, it has
    // already stopped (or is stopping), so none of them runs.
    if (run.stop.stop_requested()) {
      log->info("Start-up stopped by shutdown before step {}/{}: {}", number, steps.size(), step.name);
      return fail(AppError::internal("Start-up stopped by shutdown before " + step.name));
    }
    log->info("Start-up step {}/{}: {}", number, steps.size(), step.name);
    const auto started = std::chrono::steady_clock::now();
    auto done = step.run(run);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (done) {
      log->debug("Start-up step {} finished in {} ms", step.name, ms.count());
      continue;
    }
    if (step.on_failure == OnFailure::log_and_continue) {
      log->warn("{}{}", step.failure_log, done.error().display());
      continue;
    }
    log->error("Start-up step {} failed: {}", step.name, done.error().display());
    return done;
  }
  return {};
}

}  // namespace quaverlin::startup
