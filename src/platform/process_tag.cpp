#include "platform/process_tag.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "platform/proc_stat.hpp"
#include "platform/process_group.hpp"
#include "platform/process_tree.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::platform {
namespace {

constexpr char kEntry[] = "QUAVERLIN_PROCESS_TAG=";

// The kernel's directory record (getdents64).
struct DirectoryRecord {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Calls `visit(name)` for each entry of the open folder `directory`, through
// the kernel's records (no allocation).
template <class Visit>
void each_entry(int directory, Visit visit) {
  alignas(DirectoryRecord) char records[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, directory, records, sizeof records);
    if (n <= 0) return;
    for (long at = 0; at < n;) {
      const auto* record = reinterpret_cast<const DirectoryRecord*>(records + at);
      // The name runs past the record's declared one-byte field: read it
      // through a plain pointer rather than by indexing that field.
      visit(static_cast<const char*>(records + at + offsetof(DirectoryRecord, name)));
      at += record->length;
    }
  }
}

// Reads an environment block ("NAME=value\0...") and tells whether one entry
// sets the tag variable to `tag`, exactly or followed by ':'.
bool environment_has_tag(int fd, const char* tag, std::size_t tag_length) {
  constexpr std::size_t entry_length = sizeof(kEntry) - 1;
  const std::size_t needed = entry_length + tag_length;
  char buffer[4096];
  std::size_t at = 0;      // bytes of the current entry seen
  bool candidate = true;   // the current entry matches so far
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (candidate) {
        if (at < entry_length) {
          candidate = c == kEntry[at];
        } else if (at < needed) {
          candidate = c == tag[at - entry_length];
        } else {
          if (c == '\0' || c == ':') return true;
          candidate = false;
        }
      }
      if (c == '\0') {
        at = 0;
        candidate = true;
      } else {
        ++at;
      }
    }
  }
}

// "/proc/<pid>/environ" into `out`; false when `name` is not a pid.
bool environ_path(const char* name, char (&out)[64], pid_t& pid) {
  long value = 0;
  std::size_t digits = 0;
  for (; name[digits] != '\0'; ++digits) {
    if (name[digits] < '0' || name[digits] > '9' || digits > 9) return false;
    value = value * 10 + (name[digits] - '0');
  }
  if (digits == 0) return false;
  pid = static_cast<pid_t>(value);
  constexpr char prefix[] = "/proc/";
  constexpr char suffix[] = "/environ";
  std::size_t length = 0;
  for (std::size_t i = 0; i + 1 < sizeof prefix; ++i) out[length++] = prefix[i];
  for (std::size_t i = 0; i < digits; ++i) out[length++] = name[i];
  for (std::size_t i = 0; i < sizeof suffix; ++i) out[length++] = suffix[i];
  return true;
}

// Whether the process whose /proc folder `process_dir` is carries the tag.
bool tagged(int process_dir, const char* tag, std::size_t tag_length) {
  const int fd = ::openat(process_dir, "environ", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool found = environment_has_tag(fd, tag, tag_length);
  ::close(fd);
  return found;
}

// A handle on "/proc/<pid>"; -1 when the process is not there.
int open_process_dir(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid);
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The pids of an open "children" file of /proc, read from its start, into
// `out`: -1 when it cannot be read (errno set), else 0. The kernel gives at
// most a page of the list per read and ends a read before an entry that does
// not fit whole, so a short read is not the end: only an empty one is.
int read_children(int fd, std::vector<pid_t>& out) {
  long value = 0;
  bool digits = false;
  char chunk[4096];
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
    at += got;
  }
  if (digits) out.push_back(static_cast<pid_t>(value));
  return 0;
}

// The same for the "children" file `name` of the open folder `directory`:
// -1 when it is not there (errno set), else 0 (a list that fails midway is
// taken as far as it came).
int read_children_file(int directory, const char* name, std::vector<pid_t>& out) {
  const int fd = ::openat(directory, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  (void)read_children(fd, out);
  ::close(fd);
  return 0;
}

// Appends the children of every thread of the process whose /proc folder is
// `process_dir` (read through it, so never those of a process that took its
// pid since); false when the kernel keeps no such lists.
bool append_children(int process_dir, std::vector<pid_t>& out) {
  const int directory = ::openat(process_dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return proc_stat_gone(errno);  // ended meanwhile
  bool listed = true;
  each_entry(directory, [&](const char* name) {
    if (name[0] < '0' || name[0] > '9') return;
    const std::string file = std::string(name) + "/children";
    if (read_children_file(directory, file.c_str(), out) != 0 && !proc_stat_gone(errno)) listed = false;
  });
  ::close(directory);
  return listed;
}

// The same for the process `pid`, when it is still there.
bool append_children_of(pid_t pid, std::vector<pid_t>& out) {
  const UniqueFd process(open_process_dir(pid));
  if (!process) return proc_stat_gone(errno);
  return append_children(process.get(), out);
}

// Whether the thread whose open "stat" file is `fd` still runs: its state is
// neither zombie nor dead.
bool thread_running(int fd) {
  ProcStat stat;
  return read_proc_stat_file(fd, stat) && !stat.ended();
}

// The "stat" and "children" files of this process's main thread, which every
// stop reads: opened once and read from their start each time, which costs a
// fraction of an open, a read and a close. -1 each when it cannot be opened.
struct MainThreadFiles {
  int stat = -1;
  int children = -1;
};

MainThreadFiles main_thread_files(pid_t self) {
  static std::mutex mutex;
  static pid_t owner = 0;
  static MainThreadFiles files;
  std::lock_guard lock(mutex);
  if (owner != self) {
    // A copy of this process made by fork holds its parent's, which tell of
    // the parent's thread: it opens its own.
    for (const int fd : {files.stat, files.children}) {
      if (fd >= 0) ::close(fd);
    }
    const std::string task = "/proc/" + std::to_string(self) + "/task/" + std::to_string(self);
    files.stat = ::open((task + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    files.children = ::open((task + "/children").c_str(), O_RDONLY | O_CLOEXEC);
    owner = self;
  }
  return files;
}

// Appends the orphans this process has adopted. The kernel hands an orphan
// to the first thread of its subreaper that is not ending, which is the main
// thread while it runs: its list alone then holds them, however many threads
// this process has. The children this process's other threads started
// themselves are not orphans and carry no command's tag (the leader's is
// signalled through its group). A list read while the main thread ran (it
// still runs after the read, or the list holds a child) is the whole one;
// once the main thread is gone, every thread is read. False when the kernel
// keeps no such lists.
bool append_adopted(pid_t self, std::vector<pid_t>& out) {
  const MainThreadFiles files = main_thread_files(self);
  if (files.children >= 0 && files.stat >= 0) {
    const std::size_t before = out.size();
    if (read_children(files.children, out) == 0 && (out.size() > before || thread_running(files.stat))) return true;
    out.resize(before);
  }
  return append_children_of(self, out);
}

// The work of signal_tagged_descendants, which see; each process signalled
// through the lists is added to `claimed`.
int signal_tagged_descendants_listed(const char* tag, std::size_t tag_length, pid_t leader, int signal,
                                     std::vector<ProcessIdentity>& claimed) {
  const pid_t self = ::getpid();
  std::unordered_set<pid_t> seen{self};
  std::vector<pid_t> pending;
  // The leader's children first, whether it still lives or not (a leader
  // that is ending no longer shows its environment): a child that leaves it
  // meanwhile is then among this process's own children, read after.
  if (leader > 1 && !append_children_of(leader, pending)) return signal_tagged_processes(tag, signal);
  int signalled = 0;
  int signalled_at_last_read = -1;  // none read yet
  for (;;) {
    // Whether a process met while its exit runs: it shows no environment, and
    // its children come to this process only once it is a zombie.
    bool met_exiting = false;
    while (!pending.empty()) {
      const pid_t pid = pending.back();
      pending.pop_back();
      if (pid <= 1 || !seen.insert(pid).second) continue;
      // Read and signalled through a handle on its /proc folder: once it
      // ends, that fails, whoever takes its id next.
      const UniqueFd process(open_process_dir(pid));
      if (!process) continue;
      ProcStat stat;
      const bool stat_read = read_proc_stat(process.get(), stat);
      if (!tagged(process.get(), tag, tag_length)) {
        if (stat_read && stat.exiting() && !stat.ended()) {
          // Ending, it starts no more children: those it has are read from
          // it now, and those it handed on already are among this process's
          // own, read after this round. Nothing is waited for.
          met_exiting = true;
          if (!append_children(process.get(), pending)) return signalled + signal_tagged_processes(tag, signal);
        }
        continue;
      }
      // Its children are taken before it is signalled, while they are still
      // listed under it.
      if (!append_children(process.get(), pending)) return signalled + signal_tagged_processes(tag, signal);
      if (signal_process_dir(process.get(), signal) == 0) {
        ++signalled;
        // Ours to reap should it end as this process's child, whether it is
        // one already or comes to it once its parent ends.
        if (stat_read) claimed.push_back({pid, stat.start_time});
      }
    }
    // Orphans come to this process. Each process signalled, or ending, may
    // leave its children to it, so the list is read again after a round that
    // signalled or met one; a round that did neither made no orphan.
    if (met_exiting) signalled_at_last_read = -1;
    if (signalled == signalled_at_last_read) return signalled;
    signalled_at_last_read = signalled;
    // The children this process started itself carry no command's tag but
    // their own (a leader is signalled through its group by its owner), so
    // only the adopted ones are read: most stops read no environment at all.
    std::vector<pid_t> adopted;
    if (!append_adopted(self, adopted)) return signalled + signal_tagged_processes(tag, signal);
    for (const pid_t pid : adopted) {
      if (seen.contains(pid)) continue;
      if (is_started_child(pid)) {
        seen.insert(pid);
      } else {
        pending.push_back(pid);
      }
    }
    if (pending.empty()) return signalled;
  }
}

}  // namespace

int signal_tagged_descendants(const char* tag, pid_t leader, int signal) {
  const std::size_t tag_length = std::strlen(tag);
  if (tag_length == 0) return 0;
  if (!adopts_orphans()) return signal_tagged_processes(tag, signal);
  std::vector<ProcessIdentity> claimed;
  const int signalled = signal_tagged_descendants_listed(tag, tag_length, leader, signal, claimed);
  claim_orphans(claimed);
  note_signal_fallback();
  return signalled;
}

const std::string& application_process_tag() {
  static const std::string tag = [] {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      random = (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(::time(nullptr));
    }
    return fmt::format("{:016x}", random);
  }();
  return tag;
}

std::string next_process_tag() {
  static std::atomic<std::uint64_t> next{1};
  return fmt::format("{}:{}", application_process_tag(), next.fetch_add(1));
}

int signal_tagged_processes(const char* tag, int signal) noexcept {
  const std::size_t tag_length = std::strlen(tag);
  if (tag_length == 0) return 0;
  const int directory = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return 0;
  const pid_t self = ::getpid();
  int signalled = 0;
  each_entry(directory, [&](const char* name) {
    char path[64];
    pid_t pid = 0;
    if (!environ_path(name, path, pid) || pid == self || pid <= 1) return;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool tagged = environment_has_tag(fd, tag, tag_length);
    ::close(fd);
    if (tagged && ::kill(pid, signal) == 0) ++signalled;
  });
  ::close(directory);
  return signalled;
}

}  // namespace quaverlin::platform
