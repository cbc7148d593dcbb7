#pragma once
// What stat says of one file or folder (through a link, as readers follow
// it), for answers kept while the files they were read from stay as they
// were: any rewrite through a lock file and a rename (how git changes a ref)
// gives a new inode, a folder's entries changing moves its times, and a
// removal or a creation changes whether it exists.
#include <sys/stat.h>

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

inline FileStamp stamp_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{true, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace quaverlin::files
