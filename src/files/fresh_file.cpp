/*
 * Creates files under names that must be free and moves them into place by rename. A replacement
 * takes a temporary name in the target's folder, fills that file through write_fresh_file and
 * renames it over the target. The temporary name carries the process id, which
 * is_abandoned_temporary_entry_name reads back to ask whether its maker still runs. The name's
 * format and that parser must therefore change together.
 */
#include "files/fresh_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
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
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(error(errno));
  // A file cut short is no file of these bytes: it is not left behind.
  const auto cut_short = [&](int code) {
    ::unlink(path.c_str());
    return fail(error(code));
  };
  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return cut_short(errno);
    }
    // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // remaining 6.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // A file system that writes back late (NFS, a quota) may refuse the bytes
  // only here.
  if (::close(fd.release()) != 0) return cut_short(errno);
  return {};
}

namespace {
constexpr std::string_view kTemporaryPrefix = ".quaverlin-tmp-";
}  // namespace

std::string temporary_entry_name() {
  // Relaxed order is enough: fetch_add gives each caller its own number, and no other data is
  // published through the counter.
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}{}-{}", kTemporaryPrefix, ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
}

bool is_abandoned_temporary_entry_name(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) return false;
  name.remove_prefix(kTemporaryPrefix.size());
  pid_t pid = 0;
  // For ".quaverlin-tmp-412-7", pid becomes 412, end points at the second "-" and number is "7".
  // The end of the text is ruled out before *end is read.
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') return false;
  const std::string_view number(end + 1, static_cast<std::size_t>(name.data() + name.size() - end - 1));
  if (number.empty() || !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH counts as
  // gone; EPERM means that it runs but may not be signalled.
  return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::filesystem::path temporary_name_beside(const std::filesystem::path& path) {
  return path.parent_path() / temporary_entry_name();
}

Result<void> replace_with_fresh_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path next = temporary_name_beside(path);
  if (auto written = write_fresh_file(next, bytes); !written) return written;
  std::error_code ec;
  std::filesystem::rename(next, path, ec);
  if (ec) {
    // Copied first, because remove reuses ec and would replace the reason for the failed rename.
    const std::string cause = ec.message();
    std::filesystem::remove(next, ec);
    return fail(AppError::io(fmt::format("rename {}: {}", next.string(), cause)));
  }
  return {};
}

}  // namespace quaverlin::files
