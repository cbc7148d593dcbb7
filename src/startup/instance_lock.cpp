#include "startup/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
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

}  // namespace

Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // A data folder made here is the user's alone, as the database makes it.
  if (std::filesystem::create_directories(data_dir, ec) && !ec) {
    std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
  }
  if (ec) return fail(AppError::config(fmt::format("Failed to create data dir: {}: {}", data_dir.string(), ec.message())));
  const auto file = data_dir / paths::kInstanceLockFileName;
  platform::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    return fail(AppError::io(fmt::format("Failed to open the instance lock {}: {}", file.string(), std::strerror(errno))));
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return fail(AppError::invalid_operation(
          fmt::format("Another quaverlin is already running on the data folder {} (process {}); stop it first, or "
                      "set QUAVERLIN_DATA_DIR to another folder",
                      data_dir.string(), read_holder_pid(fd.get()))));
    }
    return fail(AppError::io(fmt::format("Failed to lock {}: {}", file.string(), std::strerror(errno))));
  }
  // The holder's pid, for the message another start gives.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
    // Only the message of a second start loses the pid; the lock holds.
  }
  return InstanceLock(std::move(fd));
}

}  // namespace quaverlin::startup
