/*
 * Reads a whole regular file and words its errors with the caller's `name` instead of the path.
 * Type and size are taken from the open descriptor, so they belong to the very file that is then
 * read. read_user_file resolves links first and passes the real path on, since read_regular_file
 * refuses a link as the last part.
 */
#include "files/read_regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"

namespace quaverlin::files {

Result<std::string> read_regular_file(const std::filesystem::path& path, std::string_view name) {
  return read_regular_file(path, name, std::string().max_size());
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::string_view name,
                                      std::size_t max_bytes) {
  const auto error = [&](std::string_view reason) {
    return AppError::io(fmt::format("Failed to read {}: {}", name, reason));
  };
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, so the type check below
  // is reached.
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail(error(std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(error(std::strerror(errno)));
  // A folder can be opened read-only, so it is caught here.
  if (S_ISDIR(info.st_mode)) return fail(error(std::strerror(EISDIR)));
  if (!S_ISREG(info.st_mode)) return fail(error("not a regular file"));
  const auto too_large = [&] { return AppError::io(fmt::format("{} is larger than {} bytes", name, max_bytes)); };
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return fail(too_large());
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error(std::strerror(errno)));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The file may grow after fstat, so the limit is checked again on the bytes read.
    if (bytes.size() > max_bytes) return fail(too_large());
  }
  return bytes;
}

Result<std::string> read_user_file(const std::filesystem::path& path, std::string_view name, std::size_t max_bytes) {
  std::error_code ec;
  // canonical fails for a missing path, so that error is reported here.
  const auto real = std::filesystem::canonical(path, ec);
  if (ec) return fail(AppError::io(fmt::format("Failed to read {}: {}", name, ec.message())));
  return read_regular_file(real, name, max_bytes);
}

}  // namespace quaverlin::files
