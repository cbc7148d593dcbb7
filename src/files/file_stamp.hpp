#pragma once
// What stat says of one file or folder (through a link, as readers follow
// it), for answers kept while the files they were read from stay as they
// were: any rewrite through a lock file and a rename (how git changes a ref)
// gives a new inode, a folder's entries changing moves its times, and a
// removal or a creation changes whether it exists.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace quaverlin::files {

struct FileStamp {
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

inline FileStamp stamp_of(const struct stat& st) {
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{true, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

inline FileStamp stamp_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return stamp_of(st);
}

// The same for `name` inside the open folder `folder`.
inline FileStamp stamp_at(int folder, const char* name) {
  struct stat st {};
  if (::fstatat(folder, name, &st, 0) != 0) return {};
  return stamp_of(st);
}

// A stamp taken of what was read from `read_from` on holds only once both
// its times are older than the second before it: a change within the same
// tick of the clock leaves the times as they were, and a time set back by
// hand (an mtime) still leaves the other one (the ctime) new.
inline std::int64_t settled_before(std::chrono::system_clock::time_point read_from) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>((read_from - std::chrono::seconds(1)).time_since_epoch())
      .count();
}

inline bool settled(const FileStamp& stamp, std::int64_t before) {
  return !stamp.exists || (stamp.mtime_ns < before && stamp.ctime_ns < before);
}

}  // namespace quaverlin::files
