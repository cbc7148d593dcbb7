/*
 * Replaces this process with the program file on disk through execv, which does not come back when
 * it succeeds.
 */
#include "shell/restart_program.hpp"

#include <unistd.h>

#include "platform/program_path.hpp"
#include "shell/deep_link.hpp"

namespace quaverlin::shell {

std::vector<std::string> restart_arguments(std::span<const std::string> argv) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    // The first argument is the program's name and is kept unparsed.
    if (i == 0 || !parse_deep_link(argv[i])) kept.push_back(argv[i]);
  }
  return kept;
}

void restart_program(char* const* argv) {
  std::vector<std::string> given;
  for (char* const* arg = argv; *arg != nullptr; ++arg) given.emplace_back(*arg);
  std::vector<std::string> kept = restart_arguments(given);
  // These pointers reach into kept, which must stay unchanged until execv has read them.
  std::vector<char*> args;
  for (auto& arg : kept) args.push_back(arg.data());
  args.push_back(nullptr);
  if (const auto path = platform::program_path()) ::execv(path->c_str(), args.data());
  // No file at the program's path any more: the running one, started again.
  ::execv("/proc/self/exe", args.data());
}

}  // namespace quaverlin::shell
