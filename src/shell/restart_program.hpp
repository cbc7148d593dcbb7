#pragma once
// Starting the program again after an update was installed.

namespace quaverlin::shell {

// Starts the program again in this process with `argv`: the file now at the
// program's path (recorded at start), so an installed update is what runs.
// Returns only when nothing could be started.
void restart_program(char* const* argv);

}  // namespace quaverlin::shell
