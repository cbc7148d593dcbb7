#include "terminal/live_tape.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::terminal {

namespace {

constexpr std::size_t kBlock = 65536;

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::pty::recording"); }

std::string errno_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::io(errno_text(errno)));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Appends the bytes of `from` after its first line (when it starts with a
// header "{") to `to`, block by block.
Result<void> append_body(int from, int to) {
  char block[kBlock];
  bool header_checked = false;
  bool in_header = false;
  for (;;) {
    const ssize_t n = ::read(from, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::io(errno_text(errno)));
    if (n == 0) return {};
    std::size_t start = 0;
    const auto size = static_cast<std::size_t>(n);
    if (!header_checked) {
      header_checked = true;
      in_header = block[0] == '{';
    }
    if (in_header) {
      const void* newline = std::memchr(block, '\n', size);
      if (newline == nullptr) continue;
      in_header = false;
      start = static_cast<std::size_t>(static_cast<const char*>(newline) - block) + 1;
    }
    if (auto wrote = write_all(to, block + start, size - start); !wrote) return wrote;
  }
}

}  // namespace

std::filesystem::path capture_file_for(const std::filesystem::path& tape) {
  static std::atomic<std::uint64_t> counter{0};
  return tape.string() + fmt::format(".capture-{}-{}", ::getpid(), ++counter);
}

std::optional<std::filesystem::path> take_live_tape(const std::filesystem::path& tape) {
  struct stat info {};
  if (::lstat(tape.c_str(), &info) != 0) {
    if (errno != ENOENT) log()->warn("take_live_tape: failed to read {}: {}", tape.string(), std::strerror(errno));
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    log()->warn("take_live_tape: failed to read {}: not a regular file", tape.string());
    return std::nullopt;
  }
  if (info.st_size == 0) return std::nullopt;
  auto captured = capture_file_for(tape);
  if (::rename(tape.c_str(), captured.c_str()) != 0) {
    log()->warn("take_live_tape: failed to take {}: {}", tape.string(), std::strerror(errno));
    return std::nullopt;
  }
  return captured;
}

Result<void> copy_removed_tape(int fd, const std::filesystem::path& captured) {
  const int from = ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return fail(AppError::io(errno_text(errno)));
  platform::UniqueFd in{from};
  const int out = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) return fail(AppError::io(errno_text(errno)));
  platform::UniqueFd file{out};
  char block[kBlock];
  for (;;) {
    const ssize_t n = ::read(in.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::io(errno_text(errno)));
    if (n == 0) return {};
    if (auto wrote = write_all(file.get(), block, static_cast<std::size_t>(n)); !wrote) return wrote;
  }
}

Result<void> put_back_captured_tape(const std::filesystem::path& tape, const std::filesystem::path& captured) {
  const int current = ::open(tape.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (current < 0 && errno != ENOENT) return fail(AppError::io(fmt::format("{}: {}", tape.string(), errno_text(errno))));
  if (current >= 0) {
    platform::UniqueFd from{current};
    const int out = ::open(captured.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (out < 0) return fail(AppError::io(fmt::format("{}: {}", captured.string(), errno_text(errno))));
    platform::UniqueFd to{out};
    if (auto appended = append_body(current, out); !appended) return appended;
  }
  if (::rename(captured.c_str(), tape.c_str()) != 0) {
    return fail(AppError::io(fmt::format("{}: {}", tape.string(), errno_text(errno))));
  }
  return {};
}

void remove_capture_file(const std::filesystem::path& captured, std::string_view context) {
  if (::unlink(captured.c_str()) != 0 && errno != ENOENT) {
    log()->warn("{}: captured recording was committed, but removing {} failed: {}", context, captured.string(),
                std::strerror(errno));
  }
}

}  // namespace quaverlin::terminal
