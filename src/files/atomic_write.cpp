#include "files/atomic_write.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace quaverlin::files {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

AppError write_error(const std::filesystem::path& path, std::string_view step, int error) {
  return AppError::io(fmt::format("Failed to write {}: {}: {}", path.string(), step, errno_text(error)));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Opens "<name>.tmp" and holds an exclusive lock on it. Two writers of the
// same file would otherwise truncate and fill the one temporary file at the
// same time and rename a mix of both. A waiter that wakes after the holder
// renamed the file away holds a lock on the renamed file, so it checks that
// the path still names its file and opens again when not.
Result<int> open_locked_temp(const std::filesystem::path& path, const std::filesystem::path& temp,
                             mode_t create_mode) {
  for (;;) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, create_mode);
    if (fd < 0) return fail(write_error(path, "create temporary file", errno));
    if (::flock(fd, LOCK_EX) != 0) {
      int error = errno;
      ::close(fd);
      return fail(write_error(path, "lock temporary file", error));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(temp.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return fd;
    }
    ::close(fd);
  }
}

Result<void> write_all(const std::filesystem::path& path, int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(write_error(path, "write temporary file", errno));
    }
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Makes the rename itself durable; a failure here loses nothing that readers
// could see, so it is not reported.
void sync_parent_folder(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view contents,
                          std::optional<std::filesystem::perms> mode) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  const mode_t create_mode = mode ? static_cast<mode_t>(*mode) : 0666;
  auto opened = open_locked_temp(path, temp, create_mode);
  if (!opened) return fail(opened.error());
  Fd fd(*opened);

  const auto abandon = [&](AppError error) -> Result<void> {
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  if (::ftruncate(fd.get(), 0) != 0) return abandon(write_error(path, "truncate temporary file", errno));
  // A temporary file left by an earlier run may carry another mode.
  if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode)) != 0) {
    return abandon(write_error(path, "set file mode", errno));
  }
  if (auto written = write_all(path, fd.get(), contents); !written) return abandon(written.error());
  if (::fsync(fd.get()) != 0) return abandon(write_error(path, "flush temporary file", errno));
  // Renamed while the lock is held, so the next writer starts on a new file.
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(write_error(path, "rename temporary file", errno));
  sync_parent_folder(path);
  return {};
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents) {
  return replace_file(path, contents, std::nullopt);
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                               std::filesystem::perms mode) {
  return replace_file(path, contents, mode);
}

}  // namespace quaverlin::files
