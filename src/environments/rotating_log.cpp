#include "environments/rotating_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quaverlin::environments {
namespace {

using error::AppError;

Result<int> open_truncated(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(AppError::io(fmt::format("Failed to open log file {}: {}", path.string(), std::strerror(errno))));
  return fd;
}

}  // namespace

Result<std::unique_ptr<RotatingLog>> RotatingLog::open(const std::filesystem::path& path, std::uint64_t cap) {
  auto fd = open_truncated(path);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<RotatingLog>(new RotatingLog(path, *fd, cap));
}

RotatingLog::~RotatingLog() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> RotatingLog::rotate() {
  std::filesystem::path older = path_;
  older += ".1";
  if (::rename(path_.c_str(), older.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(AppError::io(fmt::format("Failed to rotate log file: {}", std::strerror(errno))));
  }
  auto fd = open_truncated(path_);
  if (!fd) return std::unexpected(fd.error());
  ::close(fd_);
  fd_ = *fd;
  size_ = 0;
  return {};
}

Result<void> RotatingLog::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (size_ > 0 && size_ + text.size() > cap_) {
    if (auto r = rotate(); !r) return r;
  }
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::io(std::strerror(errno)));
    }
    size_ += static_cast<std::uint64_t>(n);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quaverlin::environments
