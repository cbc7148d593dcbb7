#pragma once
// What the desktop and the headless program hold before start-up: the data
// folder, the instance lock of it and of the home folder, the program's log
// and the child subreaper role, and the runtime's failure report.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "startup/instance_lock.hpp"
#include "startup/program_log.hpp"

namespace quaverlin::program {

struct ProgramBase {
  std::filesystem::path data_dir;
  startup::InstanceLock lock;
  startup::ProgramLog log;
};

// Where the reason the program does not start goes beside standard error:
// the window program shows it in a dialog.
using StartRefusalSink = std::function<void(const std::string& text)>;

// Says why the program does not start: on standard error ("quaverlin: ",
// `prefix`, then `text`) and, when one is given, to `sink`.
void refuse_start(std::string_view prefix, const std::string& text, const StartRefusalSink& sink);

// Resolves the data folder, takes its and the home folder's lock, opens the
// log and makes the program the subreaper of its descendants. On failure the
// reason goes to refuse_start and the program exits with 1.
std::optional<ProgramBase> open_program_base(bool headless, const StartRefusalSink& refused = {});

// The runtime's options: a failed task is logged.
runtime::RuntimeOptions program_runtime_options();

}  // namespace quaverlin::program
