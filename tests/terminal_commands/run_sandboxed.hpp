#pragma once
// A sandboxed launch run to its end as a terminal's spawn runs it: without
// stdio, with the pipe for its start report.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "error/app_error.hpp"
#include "platform/child_process.hpp"
#include "platform/unique_fd.hpp"
#include "terminal/pty_child.hpp"

namespace quaverlin::terminal_commands {

inline Result<platform::ExitStatus> run_sandboxed(const terminal::PtyCommand& wrapped) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return fail(AppError::io("pipe for the start report: " + std::error_code(errno, std::generic_category()).message()));
  }
  const platform::UniqueFd report_read(ends[0]);
  const platform::UniqueFd report_write(ends[1]);
  platform::ChildStdio stdio{platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null()};
  stdio.passed = platform::ChildStdio::Passed{report_write.get(), *wrapped.start_report_fd};
  auto child = platform::ChildProcess::spawn(
      {.program = wrapped.program, .args = wrapped.args, .env_clear = true, .env = wrapped.env}, stdio);
  if (!child) return fail(child.error());
  return child->wait();
}

}  // namespace quaverlin::terminal_commands
