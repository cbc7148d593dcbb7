#pragma once
// Opening the desktop's own terminal program (x-terminal-emulator), for the
// user to work in a session's folder outside the application.

#include <filesystem>
#include <string>
#include <vector>

#include "error/app_error.hpp"

namespace quaverlin::terminal {

struct TerminalProgram {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
};

// Starts the program and returns at once; a thread of its own waits for it.
// A program that cannot be started fails with "Failed to open terminal: ...".
Result<void> spawn_terminal_process(const TerminalProgram& terminal);

// x-terminal-emulator started in `folder`.
[[nodiscard]] TerminalProgram system_terminal_in(const std::filesystem::path& folder);

}  // namespace quaverlin::terminal
