#pragma once
// The children the kernel lists under each thread of a process
// ("/proc/<pid>/task/<tid>/children"): the one reader of those lists for
// every caller, a stop's walk below a command and the orphan reaper alike.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace quaverlin::platform {

// How a process's children lists were read.
enum class ChildrenListed {
  whole,       // every list read to its end
  gone,        // the process ended before its lists could be read
  unreadable,  // a list could not be opened or read (no descriptor or memory to spare, or no such lists here)
};

// Reads the open "children" file `fd` from its start into `out`: -1 when it
// cannot be read (errno set), else 0. The kernel gives at most a page of the
// list per read and ends a read before an entry that does not fit whole, so
// a short read is not the end: only an empty one is. Each read after the
// first starts again at the position it got to, counted among the children
// as they are then: a child that left earlier in the list meanwhile (reaped,
// or handed on) moves a later one back past that position, and the list
// skips it. `paged`, when given, tells whether the list took more than one
// read, and so may have skipped one.
int read_children(int fd, std::vector<pid_t>& out, bool* paged = nullptr);

// One read of every thread's list of a process.
struct ChildrenPass {
  ChildrenListed listed = ChildrenListed::whole;
  std::size_t threads = 0;  // the threads whose lists were read
  // A thread ended while the pass read: its children went to another thread,
  // perhaps one read already, so the pass cannot be taken as it is even when
  // it read one list.
  bool thread_ended = false;
  // A list took more than one read: it may have skipped a child (see
  // read_children), so the pass cannot be taken as it is either.
  bool paged = false;
};
using ReadChildrenPass = std::function<ChildrenPass(std::vector<pid_t>& out)>;

// Reads the lists through `pass` until they can be trusted, and appends every
// child any pass gave to `out` (each once). A thread that ends hands its
// children to another thread of its process, perhaps one whose list was read
// already, so a pass over several threads may miss a child on its way: the
// lists are read again until two passes in a row give the same children (a
// child would have to move during both, in the one order that hides it). A
// pass over a single thread, none having ended meanwhile, whose list came in
// one read, is taken as it is. What a pass that fails after
// a first whole one tells is dropped only when a list became unreadable: a
// process that ended meanwhile gave its children on to its subreaper.
ChildrenListed read_children_until_agreed(const ReadChildrenPass& pass, std::vector<pid_t>& out);

// The children of every thread of the process whose /proc folder is
// `process_dir` (read through the handle, so never those of a process that
// took its pid since), as read_children_until_agreed gives them.
ChildrenListed append_thread_children(int process_dir, std::vector<pid_t>& out);

// The children of this process that orphans come to. The kernel hands an
// orphan to the first thread of its subreaper that is not ending, which is
// the main thread while it runs: its list alone then holds them, however many
// threads this process has (the children other threads start themselves are
// theirs, never orphans). That list, read while the main thread ran (it
// still runs after the read, or the list holds a child), is the whole one,
// and read through descriptors kept open, so it needs none to spare; once
// the main thread is gone every thread is read. False (errno set) when the
// lists could not be read, which says nothing of which children there are.
bool append_own_children(std::vector<pid_t>& out);

// For tests: while set, append_own_children leaves the kept descriptors
// aside and opens what it reads, as it does before they could first be
// opened, so that a test short of descriptors reaches the callers' path for
// lists that cannot be read whatever ran before it.
void set_own_children_kept_files_ignored(bool ignored);

}  // namespace quaverlin::platform
