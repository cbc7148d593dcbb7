#pragma once
// Finding a command's descendants that left its process group.
//
// A process group ends with one signal, but a descendant may leave it (a
// daemon calls setsid, a double fork hands it to the subreaper), and then
// neither the group's signal nor the parent-death signal reaches it. Every
// such command is started with QUAVERLIN_PROCESS_TAG in its environment,
// which its descendants inherit: "<application tag>:<n>". Its stop signals
// the processes whose environment holds its tag, and the exit watchdog those
// holding the application's tag.

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quaverlin::platform {

inline constexpr const char* kProcessTagVariable = "QUAVERLIN_PROCESS_TAG";

// This process's tag (random, made on first use): 16 hex digits.
const std::string& application_process_tag();

// A tag of its own for the next tagged command: "<application tag>:<n>".
std::string next_process_tag();

// Sends `signal` to every process but this one whose environment sets
// QUAVERLIN_PROCESS_TAG to `tag` or to `tag` followed by ":" and more; the
// number of processes signalled. A process whose main thread has ended
// (pthread_exit) while other threads run on shows its environment only
// through those threads, and is read there. System calls only, no
// allocation: safe in a child forked from a threaded program.
int signal_tagged_processes(const char* tag, int signal) noexcept;

// The same, leaving out the members of the process group `group` (0: none),
// which its owner has signalled already.
int signal_tagged_processes_outside(const char* tag, pid_t group, int signal) noexcept;

// The same for the processes a command led by `leader` left behind, looked
// for where they can be when this process adopts orphans (a subreaper):
// below the leader, and among this process's children and below them,
// following only processes that carry the tag (a process without it starts
// none that has it). The leader and the other children the platform started
// are the caller's to signal (through their group): none of them is an
// orphan. The caller signals the leader's group first: while the leader is
// unreaped, a process still in its group is not signalled again (a second
// SIGTERM reaches a handler twice, and many programs take it as the order
// to quit at once), only looked through for what left it. A few reads for a command's handful of processes instead of one of
// every process of the machine or of every thread of this one. Without the
// subreaper role, or without the kernel's lists of children, every process
// is looked at as above. `leader` 0: the leader has ended, and its children
// are this process's by now. Each process signalled through the lists is
// claimed as ours (claim_orphans), so that it is reaped once it ends as this
// process's child, and is read and signalled through a handle on its /proc
// folder, so that a pid gone to another process meanwhile is never signalled.
int signal_tagged_descendants(const char* tag, pid_t leader, int signal);

// Now, in the clock of a stat file's start time: clock ticks since boot.
std::uint64_t start_time_clock_now() noexcept;

// Claims as ours (claim_orphans) the processes of `children`, the children
// of `leader` read (read_children) before its group was signalled, at
// `listed_at` (start_time_clock_now, taken after the read), that are still
// its children or have come to this process, and that have ended or are
// ending (a deadly signal on its way counts). A child caught by the group's
// signal while it leaves the group (between a setsid and the exec after it)
// ends in a session of its own: no look can read its tag, and its group
// names none of ours, so unclaimed it would stay a zombie of this program
// once its parent ends. A child that lives on after the stop left the group
// on purpose and is left alone, as the stop left it; one that started after
// `listed_at` is another process that took a listed child's pid once that
// was reaped. Not covered: a child forked between the read and the group's
// signal, and the leader's grandchildren caught the same way (reparented to
// this process as zombies no look can read) - a snapshot of the whole group
// would cost the stop too much. Nothing when this process adopts no orphans.
void claim_children(pid_t leader, const std::vector<pid_t>& children, std::uint64_t listed_at);

}  // namespace quaverlin::platform
