#pragma once
// The first fields of a process's /proc stat, read through a handle on its
// /proc folder, so that what is read belongs to the process the handle
// names whoever takes its id later. System calls only (no allocation), so a
// forked child may call it.

#include <sys/types.h>

namespace quaverlin::platform {

struct ProcStat {
  char state = 0;  // 'Z' for a zombie
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};

// False when it cannot be read (the process ended).
bool read_proc_stat(int process_dir, ProcStat& out) noexcept;

}  // namespace quaverlin::platform
