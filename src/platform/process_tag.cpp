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

#include <fmt/format.h>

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

}  // namespace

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
  alignas(DirectoryRecord) char records[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, directory, records, sizeof records);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* record = reinterpret_cast<const DirectoryRecord*>(records + at);
      // The name runs past the record's declared one-byte field: read it
      // through a plain pointer rather than by indexing that field.
      const char* name = records + at + offsetof(DirectoryRecord, name);
      at += record->length;
      char path[64];
      pid_t pid = 0;
      if (!environ_path(name, path, pid) || pid == self || pid <= 1) continue;
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const bool tagged = environment_has_tag(fd, tag, tag_length);
      ::close(fd);
      if (tagged && ::kill(pid, signal) == 0) ++signalled;
    }
  }
  ::close(directory);
  return signalled;
}

}  // namespace quaverlin::platform
