#pragma once
// Starting the program again after an update was installed.

#include <span>
#include <string>
#include <vector>

namespace quaverlin::shell {

// The command line of the restart: the first start's, without the deep links
// it was started with, which were handled then and are not handled twice.
std::vector<std::string> restart_arguments(std::span<const std::string> argv);

// Starts the program again in this process with `argv` (less its deep links,
// as above): the file now at the program's path (recorded at start), so an
// installed update is what runs. Returns only when nothing could be started.
void restart_program(char* const* argv);

}  // namespace quaverlin::shell
