#include "shell/restart_program.hpp"

#include <unistd.h>

#include "platform/program_path.hpp"

namespace quaverlin::shell {

void restart_program(char* const* argv) {
  if (const auto path = platform::program_path()) ::execv(path->c_str(), argv);
  // No file at the program's path any more: the running one, started again.
  ::execv("/proc/self/exe", argv);
}

}  // namespace quaverlin::shell
