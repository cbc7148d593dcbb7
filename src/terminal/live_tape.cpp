/*
 * Moves a terminal's tape aside for a checkpoint and joins it back when it has to return. Taking
 * is a rename to a name made of this process's pid and a counter; putting back appends the newer
 * tape to the capture and renames the result over the tape. A process-wide set, guarded by a
 * mutex, holds the captures in use, so that take_live_tape, which gathers leftovers of ended runs
 * first, does not pull one from under a checkpoint. An entry leaves the set once its capture is
 * put back or removed.
 */
#include "terminal/live_tape.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "platform/unique_fd.hpp"
#include "terminal/owner_only_files.hpp"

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
      // Decided on the first block alone: a later block that happens to start with '{' is body.
      in_header = block[0] == '{';
    }
    if (in_header) {
      const void* newline = std::memchr(block, '\n', size);
      // The header is longer than this block, so the whole block belongs to it and the next one is
      // searched. A tape that is one header without a newline appends nothing.
      if (newline == nullptr) continue;
      in_header = false;
      start = static_cast<std::size_t>(static_cast<const char*>(newline) - block) + 1;
    }
    if (auto wrote = write_all(to, block + start, size - start); !wrote) return wrote;
  }
}

// Capture files this process made and still answers for: a checkpoint
// streaming one is under way, so it is no leftover of a killed run.
struct OwnCaptures {
  std::mutex mutex;
  std::unordered_set<std::string> paths;
};

OwnCaptures& own_captures() {
  static OwnCaptures captures;
  return captures;
}

void forget_own_capture(const std::filesystem::path& captured) {
  auto& own = own_captures();
  std::lock_guard lock(own.mutex);
  own.paths.erase(captured.string());
}

bool is_own_capture(const std::filesystem::path& captured) {
  auto& own = own_captures();
  std::lock_guard lock(own.mutex);
  return own.paths.contains(captured.string());
}

// The pid and number in a capture file name; `prefix` is the tape name with ".capture-".
std::optional<std::pair<std::uint64_t, std::uint64_t>> capture_numbers(std::string_view name,
                                                                        std::string_view prefix) {
  // Both numbers have to fill the rest of the name: with the prefix "a.capture-", "a.capture-12-3"
  // gives 12 and 3, while "a.capture-12", "a.capture-12-" and "a.capture-12-3.bak" give none.
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::uint64_t pid = 0;
  std::uint64_t number = 0;
  const char* end = name.data() + name.size();
  auto [after_pid, pid_error] = std::from_chars(name.data(), end, pid);
  if (pid_error != std::errc{} || after_pid == end || *after_pid != '-') return std::nullopt;
  auto [after_number, number_error] = std::from_chars(after_pid + 1, end, number);
  if (number_error != std::errc{} || after_number != end || after_pid + 1 == after_number) return std::nullopt;
  return std::pair{pid, number};
}

}  // namespace

std::filesystem::path capture_file_for(const std::filesystem::path& tape) {
  static std::atomic<std::uint64_t> counter{0};
  std::string captured = tape.string() + fmt::format(".capture-{}-{}", ::getpid(), ++counter);
  auto& own = own_captures();
  std::lock_guard lock(own.mutex);
  // Entered before the file exists, so there is no moment at which a search for leftovers could
  // find the capture and take it for one.
  own.paths.insert(captured);
  return captured;
}

void put_back_leftover_captures(const std::filesystem::path& tape) {
  namespace fs = std::filesystem;
  const std::string prefix = tape.filename().string() + ".capture-";
  struct Leftover {
    fs::file_time_type written;
    std::pair<std::uint64_t, std::uint64_t> numbers;
    fs::path path;
  };
  std::vector<Leftover> leftovers;
  std::error_code ec;
  const fs::path folder = tape.has_parent_path() ? tape.parent_path() : fs::path(".");
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto numbers = capture_numbers(it->path().filename().string(), prefix);
    if (!numbers || is_own_capture(it->path())) continue;
    std::error_code entry_ec;
    // A link planted under a capture's name is never taken in.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    leftovers.push_back({written, *numbers, it->path()});
  }
  // Oldest first: a capture's last write comes before anything recorded
  // after it was taken. Each one put back goes in front of the tape, so the
  // newest goes first.
  std::ranges::sort(leftovers, [](const Leftover& a, const Leftover& b) {
    // Captures written at the same time are ordered by number, not by text: 12-9 comes before
    // 12-10.
    return std::tie(a.written, a.numbers) < std::tie(b.written, b.numbers);
  });
  for (auto it = leftovers.rbegin(); it != leftovers.rend(); ++it) {
    // With captures A and B, A the older, and a tape T, B goes back first to give B T, then A to
    // give A B T. Going on after B failed would give A T, and B could no longer get between them.
    if (auto back = put_back_captured_tape(tape, it->path); !back) {
      // The older ones stay too: put back later, they keep their order.
      log()->warn("put_back_leftover_captures: failed to put {} back: {}", it->path.string(), back.error().text());
      return;
    }
    log()->info("put_back_leftover_captures: put {} left by an ended run back into {}", it->path.string(),
                tape.string());
  }
}

std::optional<std::filesystem::path> take_live_tape(const std::filesystem::path& tape) {
  put_back_leftover_captures(tape);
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
  // Both names lie in one folder, so nothing is copied, whatever the size of the tape. A
  // descriptor already open on the tape keeps pointing at the same file under its new name.
  if (::rename(tape.c_str(), captured.c_str()) != 0) {
    log()->warn("take_live_tape: failed to take {}: {}", tape.string(), std::strerror(errno));
    return std::nullopt;
  }
  return captured;
}

Result<void> copy_removed_tape(int fd, const std::filesystem::path& captured) {
  // Opening the descriptor's /proc entry reaches a file that has no name left, and gives a read
  // position of its own that starts at 0. The writer's position does not move, and its descriptor
  // may be write-only.
  const int from = ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return fail(AppError::io(errno_text(errno)));
  platform::UniqueFd in{from};
  const int out = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnlyFileMode);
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
  // A missing tape is a valid case: the capture is then renamed into place as it is. Any other
  // error returns before the capture is touched.
  if (current < 0 && errno != ENOENT) return fail(AppError::io(fmt::format("{}: {}", tape.string(), errno_text(errno))));
  if (current >= 0) {
    platform::UniqueFd from{current};
    const int out = ::open(captured.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (out < 0) return fail(AppError::io(fmt::format("{}: {}", captured.string(), errno_text(errno))));
    platform::UniqueFd to{out};
    if (auto appended = append_body(current, out); !appended) return appended;
  }
  // The rename swaps in the joined file in one step. A writer that still held the old tape would
  // go on writing to a file without a name.
  if (::rename(captured.c_str(), tape.c_str()) != 0) {
    return fail(AppError::io(fmt::format("{}: {}", tape.string(), errno_text(errno))));
  }
  // Forgotten only after the rename: when putting back fails, a capture of this process stays in
  // the set, and put_back_leftover_captures passes it over while it is there.
  forget_own_capture(captured);
  return {};
}

void remove_capture_file(const std::filesystem::path& captured, std::string_view context) {
  forget_own_capture(captured);
  if (::unlink(captured.c_str()) != 0 && errno != ENOENT) {
    log()->warn("{}: captured recording was committed, but removing {} failed: {}", context, captured.string(),
                std::strerror(errno));
  }
}

}  // namespace quaverlin::terminal
