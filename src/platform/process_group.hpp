#pragma once
// Tying child processes to the application's life. Every child the platform
// layer starts leads a process group of its own (unless asked otherwise), gets
// SIGKILL from the kernel when the application dies, and is recorded here while
// it lives, so that shutdown can signal every group. The application itself
// becomes a child subreaper, so that descendants whose parent died are adopted
// by it rather than by init and can be reaped and killed by it too.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "error/app_error.hpp"

namespace quaverlin::platform {

// Makes this process the subreaper of its descendants and starts the thread that
// reaps orphans adopted that way (the platform layer reaps its own children).
// Called once by the application at start-up; later calls do nothing.
Result<void> make_child_subreaper();

// Whether this process adopts the orphans among its descendants (it is a
// child subreaper).
bool adopts_orphans();

// One started child as its handle and the registry share it. Its pid (and,
// when it leads one, its group id) stays reserved until the child is reaped,
// so whoever signals it holds `mutex` and checks `reaped`: the one reaping it
// holds `mutex` too, and a reaped pid, which the system may reuse, is never
// signalled.
struct ChildRecord {
  pid_t pid = 0;
  bool leads_group = false;
  std::mutex mutex;
  bool reaped = false;  // under mutex

  // Sends `signal` unless reaped; the caller holds `mutex`.
  void signal_locked(int signal) const;
};

// Runs `start`, which creates a child and returns its pid (or -1 with errno
// set), under the lock of the registry, and records the child; nullptr (errno
// kept) when start failed. `leads_group` says whether the child leads a process
// group whose id is its pid. Recording under the same lock that the orphan
// reaper takes means the reaper never mistakes a fresh child for an orphan.
std::shared_ptr<ChildRecord> start_registered_child(const std::function<pid_t()>& start, bool leads_group);

// Drops a child from the registry; called once the child has been reaped (and
// record.reaped set), with the record's mutex held. Its pid is free from the
// reap on, and a later child may be recorded under it before this call: that
// child's record stays.
void forget_child(const ChildRecord& record);

// Sends `signal` to the child's whole group when it leads one, else to the
// child alone; the child gets it once either way.
void signal_child(pid_t pid, bool leads_group, int signal);

// Children recorded and not yet reaped.
std::size_t live_child_count();

// Whether `pid` is a child the platform layer started and has not reaped
// (not an orphan this process adopted).
bool is_started_child(pid_t pid);

// Whether `pid`, a child of this process that the platform layer did not
// start, is known as ours: seen in a group or session one of our children
// started (now or before), or claimed by a stop under the start time it has
// now. One whose stat file cannot be read, and that was not seen as ours
// before, is not.
bool is_our_orphan(pid_t pid);

// A process as its pid and its start time (from its stat file), which
// together name it for good: a pid alone may go to another process once the
// first is reaped.
struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
};

// Marks processes that carry one of our commands' tags, and that a stop has
// signalled, as ours, and the children of a stopped command's leader that
// have ended or are ending (claim_children), whose tag can no longer be
// read; a process that deliberately left and lives on is left alone. A daemon that left the command's group and session is
// known by nothing else once it has ended. When one ends as this process's
// child (adopted before or after its end, as its parent ends) the orphan
// reaper reaps it; one reaped elsewhere is forgotten. One that is this
// process's child already, as claimed, is known as ours from then on (its
// pid can go to no other process before it is reaped here), so that a
// shut-down that cannot read it still ends it. Nothing is claimed when this
// process adopts no orphans.
void claim_orphans(const std::vector<ProcessIdentity>& processes);

// Whether the process claimed as `pid` and `start_time` is gone for good:
// reaped, or its pid taken by another process. One whose stat file cannot be
// read for want of room (descriptors, memory) may well be there still, and
// its claim is kept.
bool claim_gone(pid_t pid, std::uint64_t start_time);

// Reaps, on the caller's thread, the ended orphans known to be ours and the
// ended children that belong to nobody (child_owners.hpp), and forgets the
// claimed processes that are gone: one round of the orphan reaper.
void reap_ended_orphans();

// Has the orphan reaper look for ended orphans now rather than at its next
// round (which comes within half a second anyway).
void reap_orphans_soon();

// Runs `step` while no round of the orphan reaper is under way, for tests
// that take every descriptor: a round that opened one before would free it
// again under their feet. `step` must not start a round itself.
void between_orphan_rounds(const std::function<void()>& step);

// What a shutdown pass did.
struct TerminateReport {
  std::size_t signalled = 0;  // children and adopted orphans sent SIGTERM
  // Still running when the grace ran out: of those sent SIGTERM, and those
  // told for ours only then (sent SIGKILL alone).
  std::size_t killed = 0;
  // Adopted children left alone because their stat file could not be read
  // until the end (no descriptor or memory to spare), or cannot be read at
  // all (a /proc that hides them): their pid may have gone to a process that
  // is not ours.
  std::size_t left_alone = 0;
};

// Sends SIGTERM to every recorded group and to every adopted orphan still in
// a group or session one of our children started, waits up to `grace` for
// them to end, then sends SIGKILL to all of them (a group can outlive its
// leader). Processes that left for a session of their own, and children of
// other code (a browser opened by the desktop toolkit), are left alone. Each
// child is signalled under its record's lock, and orphans under the lock the
// reaper takes, so no reaped (and perhaps reused) pid is ever signalled. An
// adopted child whose stat file cannot be read, and that is not known as ours
// already, is signalled only once a later look during the grace (or at its
// end) can read it; one never read is left alone, and the log says so once.
TerminateReport terminate_all_children(std::chrono::milliseconds grace);

}  // namespace quaverlin::platform
