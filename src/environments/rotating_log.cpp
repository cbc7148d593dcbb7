#include "environments/rotating_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quaverlin::environments {
namespace {

using error::AppError;

// In the folder held open: a link put in the folder's place since (the
// worktree is the agent's to write) is not followed.
Result<int> open_truncated(int dir_fd, const std::string& name, const std::filesystem::path& path) {
  int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(AppError::io(fmt::format("Failed to open log file {}: {}", path.string(), std::strerror(errno))));
  return fd;
}

}  // namespace

Result<std::unique_ptr<RotatingLog>> RotatingLog::open(const std::filesystem::path& path, std::uint64_t cap) {
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir) {
    return std::unexpected(
        AppError::io(fmt::format("Failed to open log file {}: {}", path.string(), std::strerror(errno))));
  }
  return open_in(std::move(dir), path, cap);
}

Result<std::unique_ptr<RotatingLog>> RotatingLog::open_in(platform::UniqueFd folder, const std::filesystem::path& path,
                                                          std::uint64_t cap) {
  auto fd = open_truncated(folder.get(), path.filename().string(), path);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<RotatingLog>(new RotatingLog(path, folder.release(), *fd, cap));
}

RotatingLog::~RotatingLog() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

Result<void> RotatingLog::rotate() {
  const std::string name = path_.filename().string();
  const std::string older = name + ".1";
  if (::renameat(dir_fd_, name.c_str(), dir_fd_, older.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(AppError::io(fmt::format("Failed to rotate log file: {}", std::strerror(errno))));
  }
  auto fd = open_truncated(dir_fd_, name, path_);
  if (!fd) return std::unexpected(fd.error());
  ::close(fd_);
  fd_ = *fd;
  size_ = 0;
  return {};
}

Result<void> RotatingLog::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  while (!text.empty()) {
    // The whole lines that fit go into this file; the next one starts the
    // next file, so that no file passes the cap, however much one write
    // brings. A line longer than the cap has a file of its own.
    std::string_view piece = text;
    const std::uint64_t room = cap_ > size_ ? cap_ - size_ : 0;
    if (piece.size() > room) {
      const auto last_fitting = room == 0 ? std::string_view::npos : text.rfind('\n', room - 1);
      if (last_fitting != std::string_view::npos) {
        piece = text.substr(0, last_fitting + 1);
      } else if (size_ > 0) {
        if (auto r = rotate(); !r) return r;
        continue;
      } else {
        const auto end = text.find('\n');
        piece = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
      }
    }
    if (auto written = write_all(piece); !written) return written;
    text.remove_prefix(piece.size());
  }
  return {};
}

Result<void> RotatingLog::write_all(std::string_view text) {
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
