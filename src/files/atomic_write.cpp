#include "files/atomic_write.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"

namespace quaverlin::files {
namespace {

using Failure = std::unexpected<ReplaceFailure>;

Failure failed(std::string_view step, int error, bool at_rename = false) {
  return Failure(ReplaceFailure{at_rename, std::string(step), std::strerror(error)});
}

using platform::UniqueFd;

// Opens "<name>.tmp" and holds an exclusive lock on it. Two writers of the
// same file would otherwise truncate and fill the one temporary file at the
// same time and rename a mix of both. A waiter that wakes after the holder
// renamed the file away holds a lock on the renamed file, so it checks that
// the path still names its file and opens again when not.
std::expected<int, ReplaceFailure> open_locked_temp(const std::filesystem::path& temp, mode_t create_mode) {
  for (;;) {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, create_mode));
    if (!fd) return failed("create temporary file", errno);
    if (::flock(fd.get(), LOCK_EX) != 0) return failed("lock temporary file", errno);
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) == 0 && ::lstat(temp.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return fd.release();
    }
  }
}

std::expected<void, ReplaceFailure> write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return failed("write temporary file", errno);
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
  const UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

AppError write_error(const std::filesystem::path& path, const ReplaceFailure& failure) {
  return AppError::io(fmt::format("Failed to write {}: {}: {}", path.string(), failure.step, failure.cause));
}

}  // namespace

std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view contents,
                                                 const ReplaceOptions& options) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  // The mode the file ends with: the one asked for, else the one the file
  // has now, so that rewriting a file the user keeps private (an agent's
  // configuration with tokens) does not open it to others; a new file gets
  // the default.
  std::optional<mode_t> final_mode;
  if (options.mode) {
    final_mode = static_cast<mode_t>(*options.mode);
  } else if (struct stat existing {}; ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    final_mode = existing.st_mode & 0777;
  }
  auto opened = open_locked_temp(temp, final_mode.value_or(0666));
  if (!opened) return std::unexpected(opened.error());
  const UniqueFd fd(*opened);

  const auto abandon = [&](Failure failure) -> std::expected<void, ReplaceFailure> {
    if (!(failure.error().at_rename && options.keep_temporary_on_rename_failure)) ::unlink(temp.c_str());
    return failure;
  };
  if (::ftruncate(fd.get(), 0) != 0) return abandon(failed("truncate temporary file", errno));
  // A temporary file left by an earlier run may carry another mode.
  if (final_mode && ::fchmod(fd.get(), *final_mode) != 0) {
    return abandon(failed("set file mode", errno));
  }
  if (auto written = write_all(fd.get(), contents); !written) return abandon(Failure(written.error()));
  if (::fsync(fd.get()) != 0) return abandon(failed("flush temporary file", errno));
  // Renamed while the lock is held, so the next writer starts on a new file.
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(failed("rename temporary file", errno, true));
  sync_parent_folder(path);
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents) {
  if (auto replaced = replace_file(path, contents); !replaced) return fail(write_error(path, replaced.error()));
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                               std::filesystem::perms mode) {
  if (auto replaced = replace_file(path, contents, {.mode = mode}); !replaced) {
    return fail(write_error(path, replaced.error()));
  }
  return {};
}

}  // namespace quaverlin::files
