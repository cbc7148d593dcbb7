#pragma once
// The names in an open folder, read through the kernel's own records
// (getdents64): no allocation, so a child forked from a threaded program, or
// the exit watchdog, may list /proc.

#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace quaverlin::platform {

namespace detail {
// The kernel's directory record (getdents64).
struct DirectoryRecord {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};
}  // namespace detail

// Calls `visit(name)` for each entry of the open folder `directory` from
// where its position stands.
template <class Visit>
void each_entry(int directory, Visit visit) {
  alignas(detail::DirectoryRecord) char records[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, directory, records, sizeof records);
    if (n <= 0) return;
    for (long at = 0; at < n;) {
      const auto* record = reinterpret_cast<const detail::DirectoryRecord*>(records + at);
      // The name runs past the record's declared one-byte field: read it
      // through a plain pointer rather than by indexing that field.
      visit(static_cast<const char*>(records + at + offsetof(detail::DirectoryRecord, name)));
      at += record->length;
    }
  }
}

}  // namespace quaverlin::platform
