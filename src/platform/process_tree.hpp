#pragma once
// The processes that descend from one by their parents, held so that they
// can be ended after it. A process that left its group and session (setsid)
// and cleared its environment is found no other way while its parent lives;
// once its ancestor ends it is handed to the subreaper and the chain is gone,
// so the descendants are taken before the ancestor is signalled.

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "platform/unique_fd.hpp"

namespace quaverlin::platform {

// The live descendants of `root` (its children, theirs, and so on), each as a
// handle on its /proc folder opened while its parent was the one that led to
// it: signalling through the handle never reaches a process that took the id
// since.
[[nodiscard]] std::vector<UniqueFd> take_descendants(pid_t root);

// Sends `signal` to the process whose /proc folder `process_dir` is, through
// the handle, so that a process that took its id since is never reached.
// Where the kernel or a sandbox's system call filter refuses that (ENOSYS, or
// EPERM from an old container profile), by its pid instead, once a read
// through the handle has shown that the process is still there. 0, or the
// errno of the failure. System calls only, no allocation: a forked child may
// call it.
int signal_process_dir(int process_dir, int signal) noexcept;

// Says once in the log, if signal_process_dir has had to fall back to pids,
// that it did. The callers that may log call it after their signals.
void note_signal_fallback();

// Sends `signal` through each handle; how many were still there. Each one
// signalled is claimed as ours (claim_orphans): should it end as this
// process's child, adopted once its parent ended, it is reaped.
std::size_t signal_taken(const std::vector<UniqueFd>& processes, int signal);

}  // namespace quaverlin::platform
