#pragma once
// Small observations of processes for the platform tests.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/process_group.hpp"

namespace quaverlin::platform::test {

// Running or stopped; false once ended (a zombie counts as ended, but not a
// zombie main thread whose other threads run on) or gone.
bool process_running(pid_t pid);

// Waits up to `limit` for the process to end.
bool wait_until_ended(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5));

// The parent pid the kernel reports for `pid`, or -1.
pid_t parent_of(pid_t pid);

// The program name the kernel reports for `pid` ("sleep"), or "".
std::string command_of(pid_t pid);

// How many of `pids` are still zombies of this program once they have ended
// and it has had its time to reap them (in the background): a deadline far
// beyond what that takes, reached only when they are never reaped (or never
// end).
std::size_t zombies_left(const std::vector<pid_t>& pids);

// Processes to kill at the end of a test, each known by its pid and the
// start time read when it was listed: one that ended and whose pid went to
// another process meanwhile is not the one listed, and is left alone.
class DaemonList {
 public:
  DaemonList& operator=(std::initializer_list<pid_t> pids);
  // Listed as the process `pid` is now (one that cannot be read, being gone
  // already, is never killed).
  void push_back(pid_t pid);
  // Listed as that exact process.
  void push_back(ProcessIdentity process);
  void clear();

  operator const std::vector<pid_t>&() const { return pids_; }
  std::vector<pid_t>::const_iterator begin() const { return pids_.begin(); }
  std::vector<pid_t>::const_iterator end() const { return pids_.end(); }
  std::size_t size() const { return pids_.size(); }

  // Kills (and reaps, when they are this program's children) the listed
  // processes still running as listed, each through a handle on its /proc
  // folder read and signalled alike.
  void kill_running() const;

 private:
  std::vector<pid_t> pids_;
  std::vector<ProcessIdentity> identities_;
};

// While it lives, this program adopts its orphans (as the application does)
// or, given false, lets them go to another; at its end, whatever way the test
// leaves, every process in `daemons` still running is killed and the role
// this program had before is restored, so that a failed check leaves neither
// behind for the tests after it.
class AdoptingOrphans {
 public:
  // Also takes the role back when an earlier test in this program gave it up
  // (the platform sets it only once per program). `ok()` tells whether the
  // role is as asked.
  explicit AdoptingOrphans(bool adopt = true);
  AdoptingOrphans(const AdoptingOrphans&) = delete;
  AdoptingOrphans& operator=(const AdoptingOrphans&) = delete;
  ~AdoptingOrphans();

  bool ok() const { return ok_; }
  // The processes to kill at the end.
  DaemonList daemons;

 private:
  int saved_ = 0;
  bool ok_ = false;
};

// Whether refuse_system_call has a filter written for this machine.
bool system_call_filters_written();

// Makes the system call `number` fail with `refusal` from now on, on the
// calling thread and in the threads and processes it starts later, as an
// old kernel or a container's system call filter does. False when no filter
// could be set (none written for this machine, or none allowed here).
bool refuse_system_call(long number, int refusal);

// Every descriptor this program may open is in use while it lives (as when
// a busy program runs out of them) but for `spare`: with none, nothing under
// /proc can be opened.
class NoFreeDescriptors {
 public:
  explicit NoFreeDescriptors(int spare = 0);
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
  ~NoFreeDescriptors();
  // Whether all but `spare` are held.
  bool full() const { return full_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool full_ = false;
};

}  // namespace quaverlin::platform::test
