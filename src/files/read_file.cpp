/*
 * Reads a file in chunks of 64 KiB until read returns zero, so its size need not be known
 * beforehand. The form without a limit passes the largest possible string size and shares the same
 * loop.
 */
#include "files/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"

namespace quaverlin::files {

Result<std::string> read_file(const std::filesystem::path& path) {
  return read_file(path, std::string().max_size());
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const auto read_error = [&](int error) {
    return AppError::io(fmt::format("Failed to read {}: {}", path.string(), std::strerror(error)));
  };
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(read_error(errno));
  std::string contents;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(read_error(errno));
    }
    contents.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so the text held exceeds the limit by one chunk at most; a file of
    // exactly max_bytes passes.
    if (contents.size() > max_bytes) {
      return fail(AppError::io(fmt::format("{} is larger than {} bytes", path.string(), max_bytes)));
    }
  }
  return contents;
}

}  // namespace quaverlin::files
