#pragma once
// A command's log file with a size cap: when the next line would pass the
// cap, the file becomes "<name>.1" (replacing an older one) and a new file
// starts, so a chatty command keeps at most two caps' worth on disk.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "error/app_error.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::environments {

inline constexpr std::uint64_t default_log_file_cap = 8ull << 20;

class RotatingLog {
 public:
  // Creates or truncates `path`; never follows a symbolic link there, nor
  // at its folder: the folder is held open, and rotations happen in it.
  static Result<std::unique_ptr<RotatingLog>> open(const std::filesystem::path& path,
                                                   std::uint64_t cap = default_log_file_cap);
  // The same in the folder `folder` holds open (taken over), the file being
  // named `path`'s last component; `path` is where it is said to be.
  static Result<std::unique_ptr<RotatingLog>> open_in(platform::UniqueFd folder, const std::filesystem::path& path,
                                                      std::uint64_t cap = default_log_file_cap);
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;
  ~RotatingLog();

  // Whole lines ("...\n"), as many as one likes at once.
  Result<void> write(std::string_view text);
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  RotatingLog(std::filesystem::path path, int dir_fd, int fd, std::uint64_t cap)
      : path_(std::move(path)), dir_fd_(dir_fd), fd_(fd), cap_(cap) {}
  Result<void> rotate();
  Result<void> write_all(std::string_view text);

  std::filesystem::path path_;
  int dir_fd_;
  int fd_;
  std::uint64_t cap_;
  std::uint64_t size_ = 0;
  std::mutex mutex_;
};

}  // namespace quaverlin::environments
