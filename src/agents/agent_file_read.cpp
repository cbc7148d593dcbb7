/*
 * Reads a whole file into memory under a size limit. Expected states of the path (absent, a link,
 * no permission, too long) come back as a ReadOutcome, other system errors as the unexpected
 * string. The file is opened first and then judged through its descriptor, so a path replaced
 * meanwhile cannot change which file is checked and read.
 */
#include "agents/agent_file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/unique_fd.hpp"

namespace quaverlin::agents {

std::expected<ReadOutcome, std::string> read_limited(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK lets opening a pipe with no writer return at once, so that the type check below can
  // refuse it.
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadOutcome{};
    if (errno == ELOOP) return ReadOutcome{FileRead::refused, {}, "is a symbolic link"};
    if (errno == EACCES || errno == EPERM) {
      return ReadOutcome{FileRead::refused, {}, std::string("cannot be opened: ") + std::strerror(errno)};
    }
    return std::unexpected(std::string(std::strerror(errno)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(info.st_mode)) return ReadOutcome{FileRead::refused, {}, "is a folder"};
  if (!S_ISREG(info.st_mode)) return ReadOutcome{FileRead::refused, {}, "is not a regular file"};
  if (static_cast<std::uint64_t>(info.st_size) > limit) return ReadOutcome{FileRead::too_large, {}, {}};
  ReadOutcome out{FileRead::read, {}, {}};
  out.bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    // The file may have grown since fstat, so the total is checked before each append: with a
    // limit of 100 and 90 bytes held, 10 more fit and 11 give too_large.
    if (out.bytes.size() + static_cast<std::size_t>(n) > limit) return ReadOutcome{FileRead::too_large, {}, {}};
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace quaverlin::agents
