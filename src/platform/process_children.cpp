#include "platform/process_children.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <string>

#include "platform/directory_entries.hpp"
#include "platform/proc_stat.hpp"

namespace quaverlin::platform {
namespace {

// A list read that agrees with the one before it ends the reading, and so
// does this many passes (the threads of a process that keeps ending threads
// cannot hold the reading forever: every child seen is given anyway).
constexpr int kMostPasses = 8;

// Whether `name` is a thread id.
bool is_id(const char* name) { return name[0] >= '1' && name[0] <= '9'; }

// One pass over the lists of every thread in the open "task" folder `tasks`.
ChildrenPass read_task_lists(int tasks, std::vector<pid_t>& out) {
  ChildrenPass pass;
  if (::lseek(tasks, 0, SEEK_SET) != 0) {
    pass.listed = proc_stat_gone(errno) ? ChildrenListed::gone : ChildrenListed::unreadable;
    return pass;
  }
  int failure = 0;
  each_entry(tasks, [&](const char* name) {
    if (!is_id(name) || failure != 0) return;
    const std::string file = std::string(name) + "/children";
    const int fd = ::openat(tasks, file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A thread that ended meanwhile gave its children on, perhaps to one
      // read already.
      if (proc_stat_gone(errno)) {
        pass.thread_ended = true;
      } else {
        failure = errno;
      }
      return;
    }
    ++pass.threads;
    bool paged = false;
    const int read = read_children(fd, out, &paged);
    pass.paged = pass.paged || paged;
    if (read != 0) {
      // Ended between the open and the read: the same as ended before it.
      if (proc_stat_gone(errno)) {
        pass.thread_ended = true;
      } else {
        failure = errno != 0 ? errno : EIO;
      }
    }
    ::close(fd);
  });
  if (failure != 0) {
    pass.listed = ChildrenListed::unreadable;
    errno = failure;
  }
  return pass;
}

// Whether the thread whose open "stat" file is `fd` still runs: its state is
// neither zombie nor dead, and its exit has not begun (the kernel hands
// orphans to the first thread that is not exiting, so an exiting main thread
// no longer gets them).
bool thread_running(int fd) {
  ProcStat stat;
  return read_proc_stat_file(fd, stat) && !stat.ended() && !stat.exiting();
}

// The "stat" and "children" files of this process's main thread, which every
// look at its children reads: opened once and read from their start each
// time, which costs a fraction of an open, a read and a close, and needs no
// descriptor to spare. -1 each while they cannot be opened (tried again at
// the next look).
struct MainThreadFiles {
  int stat = -1;
  int children = -1;
};

std::atomic<bool> kept_files_ignored{false};

MainThreadFiles main_thread_files(pid_t self) {
  static std::mutex mutex;
  static pid_t owner = 0;
  static MainThreadFiles files;
  std::lock_guard lock(mutex);
  if (owner != self || files.stat < 0 || files.children < 0) {
    // A copy of this process made by fork holds its parent's, which tell of
    // the parent's thread: it opens its own.
    for (int* fd : {&files.stat, &files.children}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    const std::string task = "/proc/" + std::to_string(self) + "/task/" + std::to_string(self);
    files.stat = ::open((task + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    files.children = ::open((task + "/children").c_str(), O_RDONLY | O_CLOEXEC);
    owner = self;
  }
  return files;
}

}  // namespace

int read_children(int fd, std::vector<pid_t>& out, bool* paged) {
  long value = 0;
  bool digits = false;
  char chunk[4096];
  if (paged) *paged = false;
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, chunk, sizeof chunk, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    for (ssize_t i = 0; i < got; ++i) {
      const char c = chunk[i];
      if (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        digits = true;
      } else if (digits) {
        out.push_back(static_cast<pid_t>(value));
        value = 0;
        digits = false;
      }
    }
    if (got == 0) break;
    if (at > 0 && paged) *paged = true;
    at += got;
  }
  if (digits) out.push_back(static_cast<pid_t>(value));
  return 0;
}

ChildrenListed read_children_until_agreed(const ReadChildrenPass& pass, std::vector<pid_t>& out) {
  std::vector<pid_t> seen;
  std::vector<pid_t> previous;
  std::vector<pid_t> current;
  for (int round = 0; round < kMostPasses; ++round) {
    current.clear();
    const ChildrenPass result = pass(current);
    if (result.listed == ChildrenListed::unreadable) return result.listed;
    if (result.listed == ChildrenListed::gone) {
      if (round == 0) return result.listed;
      break;
    }
    std::sort(current.begin(), current.end());
    current.erase(std::unique(current.begin(), current.end()), current.end());
    std::vector<pid_t> both;
    std::set_union(seen.begin(), seen.end(), current.begin(), current.end(), std::back_inserter(both));
    seen.swap(both);
    if ((result.threads <= 1 && !result.thread_ended && !result.paged) || (round > 0 && current == previous)) break;
    previous.swap(current);
  }
  out.insert(out.end(), seen.begin(), seen.end());
  return ChildrenListed::whole;
}

ChildrenListed append_thread_children(int process_dir, std::vector<pid_t>& out) {
  const int tasks = ::openat(process_dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return proc_stat_gone(errno) ? ChildrenListed::gone : ChildrenListed::unreadable;
  const ChildrenListed listed =
      read_children_until_agreed([&](std::vector<pid_t>& pass) { return read_task_lists(tasks, pass); }, out);
  const int error = errno;
  ::close(tasks);
  errno = error;
  return listed;
}

bool append_own_children(std::vector<pid_t>& out) {
  const pid_t self = ::getpid();
  const MainThreadFiles files =
      kept_files_ignored.load(std::memory_order_relaxed) ? MainThreadFiles{} : main_thread_files(self);
  if (files.children >= 0 && files.stat >= 0) {
    // The main thread's list is the whole only while it runs: once its exit
    // has begun, whatever it still lists is passing on to other threads, and
    // orphans no longer come to it. Read after the list, the state tells of
    // the time the list was read at.
    // A list longer than one read is read again until two reads agree, as
    // children reaped meanwhile make it skip others.
    bool running = true;
    std::vector<pid_t> listed;
    const ChildrenListed read = read_children_until_agreed(
        [&](std::vector<pid_t>& pass_out) {
          ChildrenPass pass{.threads = 1};
          if (read_children(files.children, pass_out, &pass.paged) != 0) {
            pass.listed = ChildrenListed::unreadable;
          } else if (!thread_running(files.stat)) {
            running = false;
            pass.listed = ChildrenListed::unreadable;
          }
          return pass;
        },
        listed);
    if (read == ChildrenListed::whole && running) {
      out.insert(out.end(), listed.begin(), listed.end());
      return true;
    }
  }
  const std::string folder = "/proc/" + std::to_string(self);
  const int process = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (process < 0) return false;
  const ChildrenListed listed = append_thread_children(process, out);
  const int error = errno;
  ::close(process);
  errno = error;
  return listed == ChildrenListed::whole;
}

void set_own_children_kept_files_ignored(bool ignored) {
  kept_files_ignored.store(ignored, std::memory_order_relaxed);
}

}  // namespace quaverlin::platform
