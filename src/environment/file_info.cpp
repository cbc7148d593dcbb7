/*
 * Sizes a work-tree path with stat, which follows links, and reads one block of a regular file to
 * look for a NUL byte.
 */
#include "environment/file_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "environment/worktree_paths.hpp"

namespace quaverlin::environment {

Result<FileInfo> get_file_info(git_repository* repo, const std::string& path) {
  auto file = resolve_repository_path(repo, path);
  if (!file) return fail(file.error());
  struct stat info {};
  if (::stat(file->c_str(), &info) != 0) {
    return fail(AppError::git(fmt::format("Failed to stat {}: {}", path, std::strerror(errno))));
  }
  FileInfo result{static_cast<std::uint64_t>(info.st_size), false};
  // Folders, pipes and devices are never opened, and count as not binary.
  if (!S_ISREG(info.st_mode)) return result;
  // O_NONBLOCK keeps the open from hanging should a pipe have taken the path since the stat.
  int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(AppError::git(fmt::format("Failed to open {}: {}", path, std::strerror(errno))));
  char buffer[8192];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  // Saved because close may overwrite errno.
  int read_errno = errno;
  ::close(fd);
  if (n < 0) return fail(AppError::git(fmt::format("Failed to read {}: {}", path, std::strerror(read_errno))));
  // An empty file reads 0 bytes and so is not binary.
  result.is_binary = std::find(buffer, buffer + n, '\0') != buffer + n;
  return result;
}

}  // namespace quaverlin::environment
