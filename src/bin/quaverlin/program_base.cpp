/*
 * Gathers what start-up needs in a fixed order, data folder, then lock, then log, where a failure
 * of the first two goes through refuse_start and yields an empty result.
 */
#include "program_base.hpp"

#include <cstdio>

#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "platform/process_group.hpp"

namespace quaverlin::program {

void refuse_start(std::string_view prefix, const std::string& text, const StartRefusalSink& sink) {
  // A string_view need not end in a null character, so the precision bounds the read.
  std::fprintf(stderr, "quaverlin: %.*s%s\n", static_cast<int>(prefix.size()), prefix.data(), text.c_str());
  // Calling an empty std::function throws, and the sink is empty by default.
  if (sink) sink(text);
}

std::optional<ProgramBase> open_program_base(bool headless, const StartRefusalSink& refused) {
  auto data_dir = paths::resolve_data_dir();
  if (!data_dir) {
    refuse_start("App init failed: ", "Failed to get app data dir: " + data_dir.error().display(), refused);
    return std::nullopt;
  }
  auto lock = startup::InstanceLock::acquire(*data_dir, paths::quaverlin_home_dir());
  if (!lock) {
    // A held lock prints "quaverlin: <text>"; other errors print "quaverlin: App init failed:
    // <text>".
    const bool held = lock.error().code() == error::ErrorCode::invalid_operation;
    refuse_start(held ? "" : "App init failed: ", lock.error().text(), refused);
    return std::nullopt;
  }
  // The log is built only once the lock is held, and is destroyed before it, as members go in
  // reverse order.
  std::optional<ProgramBase> base(std::in_place, ProgramBase{*data_dir, std::move(*lock), startup::ProgramLog(*data_dir, headless)});
  // The Linux form of the application's job object: orphaned descendants are
  // re-parented to us, so shutdown can end them.
  if (auto subreaper = platform::make_child_subreaper(); !subreaper) {
    // Not fatal: the base is still returned.
    logging::logger("quaverlin_lib")->warn("Failed to become the child subreaper: {}", subreaper.error().display());
  }
  return base;
}

runtime::RuntimeOptions program_runtime_options() {
  runtime::RuntimeOptions options;
  // Captures nothing, so the callback may outlive this function.
  options.on_task_failure = [](std::string_view task, std::string_view what) {
    logging::logger("quaverlin_lib")->error("Task {} failed: {}", task, what);
  };
  return options;
}

}  // namespace quaverlin::program
