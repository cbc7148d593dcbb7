#pragma once
// What a process's /proc "stat" file says of it: one parser for every reader,
// whether it holds the file's text, an open stat file it reads again (a wait
// that looks many times), a handle on the process's /proc folder or a pid.
// System calls only (no allocation), so a forked child may call them.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quaverlin::platform {

struct ProcStat {
  pid_t pid = 0;
  char state = 0;  // 'Z' for a zombie, 'X' for dead
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  std::uint64_t flags = 0;       // the kernel's per-process flags
  std::uint64_t start_time = 0;  // clock ticks from boot: with the pid, names one process
  std::int64_t threads = 0;      // the process's threads not yet released, an ended main thread included

  // This thread (the main one, for a process's own stat file) is a zombie, or dead.
  bool ended() const { return state == 'Z' || state == 'X'; }
  // The whole process has ended. A main thread that called pthread_exit
  // shows as a zombie while the process's other threads run on: the process
  // is still there, to signal and to wait for.
  bool process_ended() const { return ended() && threads <= 1; }
  // Its exit has begun (the kernel's PF_EXITING), whether it is a zombie yet or not.
  bool exiting() const { return (flags & 0x4) != 0; }
};

// The most of a stat file that is read: its fields up to the start time take
// far less, whatever the command name holds (the kernel cuts it to 15 bytes
// for a program, and to 63 for a kernel thread's name).
inline constexpr std::size_t kProcStatReadLimit = 1024;

// Parses a stat file's text: false when it is not one (cut before the start
// time included). The command name is in parentheses and may hold anything,
// ") " included: the fields start after the last ')'.
bool parse_proc_stat(std::string_view text, ProcStat& out) noexcept;

// The readers below give false when nothing was read, with errno saying why:
// ESRCH or ENOENT when the process is gone (reaped, or no such pid), which
// proc_stat_gone() tells; anything else (EMFILE, ENFILE, ENOMEM, EIO for an
// empty file, EINVAL for a text that is not a stat file) says nothing of the
// process, which may well still be there.

// Reads the open stat file `stat_fd` from its start (so one descriptor serves
// many looks) and parses it.
bool read_proc_stat_file(int stat_fd, ProcStat& out) noexcept;

// Reads the stat file through a handle on the process's /proc folder, so that
// what is read belongs to the process the handle names whoever takes its id
// later.
bool read_proc_stat(int process_dir, ProcStat& out) noexcept;

// Reads "/proc/<pid>/stat".
bool read_proc_stat_of(pid_t pid, ProcStat& out) noexcept;

// Whether the errno a reader above left on failure says the process is gone,
// rather than that it could not be read.
inline bool proc_stat_gone(int error) noexcept { return error == ESRCH || error == ENOENT; }

// Whether the errno a reader above left on failure says it lacked room
// (descriptors, memory) that may be free again at a later look.
inline bool proc_stat_wants_room(int error) noexcept { return error == EMFILE || error == ENFILE || error == ENOMEM; }

}  // namespace quaverlin::platform
