/*
 * Reads and writes whole files through POSIX descriptors and hands errno back as an error_code.
 * Both writers go through write_fd_file; replace_file_bytes also asks it to sync and then renames
 * the result into place.
 */
#include "substrate/file_bytes.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quaverlin::substrate {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // write may take fewer bytes than offered; the loop carries on with what is left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code write_fd_file(const std::filesystem::path& path, std::string_view bytes, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return last_error();
  auto ec = write_all(fd, bytes);
  if (!ec && sync && ::fsync(fd) != 0) ec = last_error();
  // close can report a write error too, but an earlier error is kept because it came first.
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

}  // namespace

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  // Only a regular file is read (through links): a folder fails with
  // is_a_directory, anything else (a named pipe, a device) with
  // invalid_argument. The open does not block, so a named pipe in the
  // file's place cannot hold it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                                    : std::errc::invalid_argument));
  }
  // The size is just a hint for the buffer. Reading goes on until read returns 0, so a file that
  // grows meanwhile, or reports size 0, is still read to its end.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::error_code write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  return write_fd_file(path, bytes, false);
}

std::error_code replace_file_bytes(const std::filesystem::path& path, const std::filesystem::path& temporary,
                                   std::string_view bytes) {
  // The sync comes before the rename, so the new name does not appear ahead of its contents. If
  // writing fails, `path` is left untouched. Both paths must be on one filesystem, as rename
  // cannot cross between two.
  if (auto ec = write_fd_file(temporary, bytes, true)) return ec;
  if (::rename(temporary.c_str(), path.c_str()) != 0) return last_error();
  return {};
}

}  // namespace quaverlin::substrate
