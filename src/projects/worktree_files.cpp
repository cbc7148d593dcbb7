#include "projects/worktree_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"

namespace quaverlin::projects {

namespace {

using platform::UniqueFd;

std::string errno_text(int error) { return std::generic_category().message(error); }

std::vector<std::string> parts_of(std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const auto slash = relative.find('/', start);
    const auto end = slash == std::string_view::npos ? relative.size() : slash;
    if (end > start) parts.emplace_back(relative.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The folder that holds the file's last part, each folder on the way opened
// without following a link (and created when `create` is set). ELOOP or
// ENOTDIR from a link on the way is refused like any other failure.
Result<UniqueFd> open_parent(const std::filesystem::path& root, const std::vector<std::string>& parts,
                             bool create) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(AppError::io(fmt::format("{}: {}", root.string(), errno_text(errno))));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto& part = parts[i];
    if (part == "." || part == "..") return fail(AppError::invalid_operation("Invalid pattern"));
    int fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail(AppError::io(fmt::format("{}: {}", part, errno_text(errno))));
      }
      fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      const int error = errno;
      if (error == ELOOP || error == ENOTDIR) {
        return fail(AppError::invalid_operation(fmt::format("{} passes through a symbolic link or a file", part)));
      }
      return fail(AppError::io(fmt::format("{}: {}", part, errno_text(error))));
    }
    dir.reset(fd);
  }
  return dir;
}

// A second name of a file elsewhere is as much a way out as a link.
AppError hard_link_refused(std::string_view relative) {
  return AppError::invalid_operation(fmt::format("{} has other names (a hard link)", relative));
}

AppError link_refused(std::string_view relative) {
  return AppError::invalid_operation(fmt::format("{} is a symbolic link", relative));
}

struct PlainFile {
  UniqueFd fd;
  struct stat status{};
};

// The file an `openat` gave (`fd`, with its errno on failure), once it is
// known to be one plain file with no other name: a link at the name itself,
// a FIFO or device, or a hard link is refused.
Result<PlainFile> plain_file(int fd, std::string_view relative) {
  if (fd < 0) {
    if (errno == ELOOP) return fail(link_refused(relative));
    return fail(AppError::io(errno_text(errno)));
  }
  PlainFile file{UniqueFd(fd), {}};
  if (::fstat(file.fd.get(), &file.status) != 0) return fail(AppError::io(errno_text(errno)));
  if (!S_ISREG(file.status.st_mode)) {
    return fail(AppError::invalid_operation(fmt::format("{} is not a file", relative)));
  }
  if (file.status.st_nlink > 1) return fail(hard_link_refused(relative));
  return file;
}

}  // namespace

Result<std::string> read_worktree_file(const std::filesystem::path& root, std::string_view relative,
                                       std::uint64_t limit) {
  const auto parts = parts_of(relative);
  if (parts.empty()) return fail(AppError::invalid_operation("Invalid pattern"));
  auto dir = open_parent(root, parts, false);
  if (!dir) return fail(dir.error());
  // Non-blocking, so that a FIFO planted under the name cannot hold the open.
  auto file =
      plain_file(::openat(dir->get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), relative);
  if (!file) return fail(file.error());
  if (static_cast<std::uint64_t>(file->status.st_size) > limit) {
    return fail(AppError::invalid_operation(fmt::format("{} is larger than {} bytes", relative, limit)));
  }
  std::string bytes;
  char buffer[64 * 1024];
  while (true) {
    const auto n = ::read(file->fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io(errno_text(errno)));
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      return fail(AppError::invalid_operation(fmt::format("{} is larger than {} bytes", relative, limit)));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

Result<void> write_worktree_file(const std::filesystem::path& root, std::string_view relative,
                                 std::string_view content) {
  const auto parts = parts_of(relative);
  if (parts.empty()) return fail(AppError::invalid_operation("Invalid pattern"));
  auto dir = open_parent(root, parts, true);
  if (!dir) return fail(dir.error());
  auto file = plain_file(
      ::openat(dir->get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600),
      relative);
  if (!file) return fail(file.error());
  if (::ftruncate(file->fd.get(), 0) != 0) return fail(AppError::io(errno_text(errno)));
  // A file cut short (a full disk) would read as the whole one, and the
  // watcher would store it and hand it to every worktree: none is left.
  const auto cut_short = [&](int error) {
    ::unlinkat(dir->get(), parts.back().c_str(), 0);
    return fail(AppError::io(errno_text(error)));
  };
  std::size_t written = 0;
  while (written < content.size()) {
    const auto n = ::write(file->fd.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cut_short(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(file->fd.release()) != 0) return cut_short(errno);
  return {};
}

Result<void> remove_worktree_file(const std::filesystem::path& root, std::string_view relative) {
  const auto parts = parts_of(relative);
  if (parts.empty()) return fail(AppError::invalid_operation("Invalid pattern"));
  auto dir = open_parent(root, parts, false);
  if (!dir) return fail(dir.error());
  // unlinkat removes a link itself, never what it points at.
  if (::unlinkat(dir->get(), parts.back().c_str(), 0) != 0 && errno != ENOENT) {
    return fail(AppError::io(errno_text(errno)));
  }
  return {};
}

}  // namespace quaverlin::projects
