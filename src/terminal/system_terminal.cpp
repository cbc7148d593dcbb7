#include "terminal/system_terminal.hpp"

#include <thread>

#include "platform/child_process.hpp"

namespace quaverlin::terminal {

Result<void> spawn_terminal_process(const TerminalProgram& terminal) {
  platform::ProcessSpec spec;
  spec.program = terminal.program;
  spec.args = terminal.args;
  spec.cwd = terminal.cwd;
  auto child = platform::ChildProcess::spawn(
      spec, platform::ChildStdio{platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null()});
  if (!child) return fail(AppError::internal("Failed to open terminal: " + child.error().text()));
  std::thread([owned = std::move(*child)]() mutable { (void)owned.wait(); }).detach();
  return {};
}

TerminalProgram system_terminal_in(const std::filesystem::path& folder) {
  return TerminalProgram{"x-terminal-emulator", {}, folder};
}

}  // namespace quaverlin::terminal
