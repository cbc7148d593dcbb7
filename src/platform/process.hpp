#pragma once
// Running a program to completion and collecting what it printed: git
// commands, credential helpers, version probes. The one process runner of the
// application; programs are never started through a shell.

#include <cstddef>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "platform/child_process.hpp"
#include "platform/process_spec.hpp"

namespace quaverlin::platform {

struct ProcessOutput {
  std::optional<int> exit_code;  // none when a signal ended the program
  std::optional<int> signal;
  bool timed_out = false;
  // The program printed more than spec.output_limit on one stream: the text
  // kept is cut there and the program was ended.
  bool output_truncated = false;
  // spec.keep_running said no and the program was ended.
  bool stopped = false;
  std::size_t output_limit = 0;
  std::string stdout_text;
  std::string stderr_text;

  // Ended by itself with exit code 0 and all of its output kept.
  [[nodiscard]] bool success() const { return !timed_out && !output_truncated && !stopped && exit_code == 0; }
  // "exit code 1", "killed by signal 9 (Killed)", "timed out",
  // "output over 1048576 bytes", "stopped".
  [[nodiscard]] std::string status_text() const;
};

// Starts spec.program and waits for it, reading standard output and standard
// error together (so neither can fill up and stall the program) while writing
// spec.stdin_text. When spec.timeout runs out the program's group gets SIGTERM,
// then SIGKILL after spec.terminate_grace, and the output so far is returned
// with timed_out set. Output beyond spec.output_limit on either stream ends
// the program the same way, with output_truncated set. A program that exits while something it started still
// holds its output open is waited for only briefly. A program that cannot be
// started is an io error whose message names it; a program that runs and
// fails is not an error: look at success().
Result<ProcessOutput> run_process(const ProcessSpec& spec);

}  // namespace quaverlin::platform
