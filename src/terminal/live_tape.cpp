#include "terminal/live_tape.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "logging/logger.hpp"

namespace quaverlin::terminal {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::pty::recording"); }

enum class ReadOutcome { read, missing, failed };

ReadOutcome read_whole(const std::filesystem::path& path, std::string& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return ReadOutcome::missing;
    error = std::strerror(errno);
    return ReadOutcome::failed;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) {
    error = "read failed";
    return ReadOutcome::failed;
  }
  out = std::move(bytes).str();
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
