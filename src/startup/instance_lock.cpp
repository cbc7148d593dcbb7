#include "startup/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace quaverlin::startup {
namespace {

std::string read_holder_pid(int fd) {
  char buffer[32] = {};
  const auto n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "unknown" : text;
}

bool same_file(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// The lock file of `folder`, opened (created when missing).
Result<platform::UniqueFd> open_lock_file(const std::filesystem::path& folder) {
  const auto file = folder / paths::kInstanceLockFileName;
  platform::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    return fail(AppError::io(fmt::format("Failed to open the instance lock {}: {}", file.string(), std::strerror(errno))));
  }
  return fd;
}

// Takes the lock of an opened lock file, the `kind` ("data", "home") folder's.
Result<void> take_lock(const platform::UniqueFd& fd, const std::filesystem::path& folder, std::string_view kind) {
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      // Moving only one of the folders away would still share the other.
      return fail(AppError::invalid_operation(
          fmt::format("Another quaverlin is already running on the {} folder {} (process {}); stop it first, or "
                      "set QUAVERLIN_DATA_DIR and QUAVERLIN_HOME to other folders",
                      kind, folder.string(), read_holder_pid(fd.get()))));
    }
    return fail(AppError::io(
        fmt::format("Failed to lock {}: {}", (folder / paths::kInstanceLockFileName).string(), std::strerror(errno))));
  }
  // The holder's pid, for the message another start gives.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
    // Only the message of a second start loses the pid; the lock holds.
  }
  return {};
}

}  // namespace

Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& data_dir, const std::filesystem::path& home_dir) {
  std::error_code ec;
  // A data folder made here is the user's alone, as the database makes it.
  if (std::filesystem::create_directories(data_dir, ec) && !ec) {
    std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
  }
  if (ec) return fail(AppError::config(fmt::format("Failed to create data dir: {}: {}", data_dir.string(), ec.message())));
  auto data_fd = open_lock_file(data_dir);
  if (!data_fd) return fail(data_fd.error());
  if (auto taken = take_lock(*data_fd, data_dir, "data"); !taken) return fail(taken.error());

  std::filesystem::create_directories(home_dir, ec);
  if (ec) return fail(AppError::config(fmt::format("Failed to create home dir: {}: {}", home_dir.string(), ec.message())));
  auto home_fd = open_lock_file(home_dir);
  if (!home_fd) return fail(home_fd.error());
  // One folder for both: its lock is already ours (a second lock of the
  // same file would be refused as another holder's).
  if (same_file(data_fd->get(), home_fd->get())) return InstanceLock(std::move(*data_fd), platform::UniqueFd());
  if (auto taken = take_lock(*home_fd, home_dir, "home"); !taken) return fail(taken.error());
  return InstanceLock(std::move(*data_fd), std::move(*home_fd));
}

}  // namespace quaverlin::startup
