#include "files/fresh_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"

namespace quaverlin::files {

Result<void> write_fresh_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto error = [&](int code) {
    return AppError::io(fmt::format("Failed to write {}: {}", path.string(), std::strerror(code)));
  };
  // unlink removes a link itself, never what it points to.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(error(errno));
  const platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(error(errno));
  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::unlink(path.c_str());
      return fail(error(code));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::filesystem::path temporary_name_beside(const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> next{0};
  return fmt::format("{}.{}.{}", path.string(), ::getpid(), next.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace quaverlin::files
