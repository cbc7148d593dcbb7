#include "terminal/live_tape.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/logger.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::terminal {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::pty::recording"); }

enum class ReadOutcome { read, missing, failed };

// The tape is opened without following a link: a link planted at its place
// must not carry another file's content into a checkpoint.
ReadOutcome read_whole(const std::filesystem::path& path, std::string& out, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome::missing;
    error = std::strerror(errno);
    return ReadOutcome::failed;
  }
  platform::UniqueFd file{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "not a regular file";
    return ReadOutcome::failed;
  }
  std::string bytes;
  char chunk[65536];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::strerror(errno);
      return ReadOutcome::failed;
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  out = std::move(bytes);
  return ReadOutcome::read;
}

}  // namespace

std::optional<std::string> read_live_tape(const std::filesystem::path& tape) {
  std::string bytes;
  std::string error;
  switch (read_whole(tape, bytes, error)) {
    case ReadOutcome::missing:
      return std::nullopt;
    case ReadOutcome::failed:
      log()->warn("read_live_tape: failed to read {}: {}", tape.string(), error);
      return std::nullopt;
    case ReadOutcome::read:
      break;
  }
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

void cleanup_captured_live_tape(const std::filesystem::path& tape, std::string_view captured,
                                std::string_view context) {
  std::string current;
  std::string error;
  switch (read_whole(tape, current, error)) {
    case ReadOutcome::missing:
      return;
    case ReadOutcome::failed:
      log()->warn("{}: captured recording was committed, but live tape cleanup check failed for {}: {}", context,
                  tape.string(), error);
      return;
    case ReadOutcome::read:
      break;
  }
  if (current != captured) {
    log()->warn("{}: captured recording was committed, but live tape changed before cleanup; leaving {} in place",
                context, tape.string());
    return;
  }
  std::error_code ec;
  if (!std::filesystem::remove(tape, ec) && ec) {
    log()->warn("{}: captured recording was committed, but live tape cleanup failed for {}: {}", context,
                tape.string(), ec.message());
  }
}

}  // namespace quaverlin::terminal
