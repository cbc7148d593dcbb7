#pragma once
// Who owns a child of this process that the platform layer did not start and
// that is not known as ours (process_group.hpp).
//
// Other code of this program starts some: the exit watchdog, the helper
// processes of the desktop toolkit's web view (which the toolkit waits for
// itself), and copies of this program that have not started another program
// yet (a library's child on its way to exec, the short-lived middle process
// of a double fork). Everything else belongs to nobody: a program handed to
// the desktop (an editor, a terminal window, a browser) comes back to this
// process, the subreaper, once the launcher's middle process has gone, and so
// does a daemon that left one of our commands for a session of its own. Such
// a program is the user's: it is never signalled, and this process reaps it
// once it has ended, as nobody else can.

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace quaverlin::platform {

// The folders of the toolkit's helper programs (the web view's processes):
// set once at start-up, before any of them runs; nothing until then.
void set_toolkit_helper_folders(const std::vector<std::filesystem::path>& folders);

// Whether the running process whose /proc folder is `process_dir` runs a
// program from one of those folders (by its executable's link, which an
// ended process no longer has).
bool runs_toolkit_helper(int process_dir);

// Whether the ended child `pid` of this process, whose /proc folder is
// `process_dir`, one the platform layer did not start and that is not known
// as ours, belongs to nobody: not the exit watchdog, and its name is neither
// a toolkit helper's nor this program's own. One whose name cannot be read
// is left to whoever may own it.
bool ended_child_belongs_to_nobody(int process_dir, pid_t pid);

}  // namespace quaverlin::platform
