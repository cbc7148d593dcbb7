#pragma once
// The last pass of the program's exit, after terminate_all_children: the
// children that are the program's own although the platform layer did not
// start them end with it too.

#include <chrono>
#include <cstddef>

namespace quaverlin::platform {

// Sends SIGTERM to the toolkit's helper processes (child_owners.hpp) and to
// the orphans known as ours that came to this process after the shutdown's
// pass (process_group.hpp), waits up to `grace` for them to end, then sends
// SIGKILL to those still running, and reaps every ended child. Nothing else
// is signalled: not the programs handed to the desktop (an editor, a terminal
// window, a browser), which are the user's, nor the exit watchdog, whose own
// last pass runs once this process has gone. Each process is signalled
// through a handle on its /proc folder opened while it was our child, so no
// pid that went to another process meanwhile is ever reached. The number of
// processes sent SIGTERM.
std::size_t end_remaining_children(std::chrono::milliseconds grace);

}  // namespace quaverlin::platform
