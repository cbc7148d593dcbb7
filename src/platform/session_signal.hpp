#pragma once
// Signalling every process of a session. A job-control shell puts each
// background job into a process group of its own inside its session, so
// signalling the shell's group misses them; every process it starts keeps the
// session id, though (unless it leaves with setsid of its own).

#include <sys/types.h>

#include <cstddef>

namespace quaverlin::platform {

// Sends `signal` to every live process whose session id is `session`, pass
// after pass until one finds none left (a member may fork while a pass runs),
// at most a bounded number of passes. Each process is signalled through a
// handle on its /proc entry, so one that ends in between is never confused
// with a process that reuses its id. Returns how many were signalled. Makes
// system calls only (no allocation, no lock), so a forked child may call it.
std::size_t signal_session(pid_t session, int signal);

}  // namespace quaverlin::platform
