/*
 * Writes copies of files so that the target changes in one step and a repeated run leaves a
 * finished copy alone. Both write_copy, for bytes in memory, and copy_file_over, for a file on
 * disk, first let settled compare the target with the source. If a write is due, replace_whole
 * fills a temporary file, gives it the source's modification time and renames it into place. That
 * time stamp is what a later run compares, to tell a copy edited since from an outdated one.
 * same_file_bytes stands apart and answers only whether two files are equal.
 */
#include "migration/copy_writes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/unique_fd.hpp"

namespace quaverlin::migration {
namespace fs = std::filesystem;
namespace {

using platform::UniqueFd;

constexpr std::size_t kBlock = 64 * 1024;

AppError io(const std::string& what, int err) { return AppError::io(what + ": " + std::strerror(err)); }

bool later(const struct timespec& a, const struct timespec& b) {
  // The nanoseconds count only when the seconds are equal. Equal times are not later, so a
  // differing copy that bears its source's exact time is written again.
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

Result<void> write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted call has written nothing and is repeated; a short write drops what was taken
    // and goes on with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io("write " + path.string(), errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads up to `size` bytes; fewer only at the end of the file.
Result<std::size_t> read_some(int fd, char* into, std::size_t size, const fs::path& path) {
  std::size_t got = 0;
  // One read may return less than asked for even in the middle of a file. Filling the buffer keeps
  // the block comparisons aligned and lets callers take a short count as the end.
  while (got < size) {
    const auto n = ::read(fd, into + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io("read " + path.string(), errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Writes `bytes` at `offset` of the file open at `fd`.
Result<void> write_at(int fd, std::string_view bytes, off_t offset, const fs::path& path) {
  while (!bytes.empty()) {
    // Writing at a given offset leaves the bytes skipped before it as a hole and does not depend
    // on the descriptor's position.
    const auto n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io("write " + path.string(), errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

// Copies [begin, end) of `from` to the same place of `to`: where it ended,
// sooner when the source does.
Result<off_t> copy_range(int from, int to, off_t begin, off_t end, std::string& block, const fs::path& source,
                         const fs::path& target) {
  off_t at = begin;
  while (at < end) {
    // The block size bounds each read, so `block` must not be empty; a zero-length request would
    // look like the end of the source.
    const auto want = static_cast<std::size_t>(std::min<off_t>(end - at, static_cast<off_t>(block.size())));
    const auto n = ::pread(from, block.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io("read " + source.string(), errno));
    if (n == 0) break;
    if (auto done = write_at(to, std::string_view(block.data(), static_cast<std::size_t>(n)), at, target); !done) {
      return fail(done.error());
    }
    at += n;
  }
  return at;
}

// What stands at `target` says whether the copy is to be written: nothing,
// or a copy that is not newer than its source and differs from it.
template <class Same>
Result<std::optional<CopyWrite>> settled(const fs::path& target, const struct timespec& source_time, Same&& same) {
  struct stat info {};
  // lstat looks at a link itself. A target that is a link or another special file is not compared
  // by content; its time alone decides, and a rename then replaces the link, not what it leads to.
  if (::lstat(target.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<CopyWrite>{};
    return fail(io("inspect " + target.string(), errno));
  }
  if (S_ISREG(info.st_mode)) {
    auto equal = same(info);
    if (!equal) return fail(equal.error());
    // Equality is tested before age, so an identical copy with a newer time is reported as the
    // same, not as newer.
    if (*equal) return std::optional<CopyWrite>(CopyWrite::same);
  }
  if (later(info.st_mtim, source_time)) return std::optional<CopyWrite>(CopyWrite::newer);
  return std::optional<CopyWrite>{};
}

// "<target>.tmp", filled by `fill`, stamped and renamed over `target`.
template <class Fill>
Result<void> replace_whole(const fs::path& target, const struct timespec& source_time, Fill&& fill) {
  fs::path temp = target;
  temp += ".tmp";
  // A leftover of an interrupted run would make the exclusive open below fail. The temporary name
  // sits beside the target because rename works only within one file system.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(io("remove " + temp.string(), errno));
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail(io("create " + temp.string(), errno));
  auto filled = fill(fd.get(), temp);
  const struct timespec times[2] = {{0, UTIME_OMIT}, source_time};
  // The stamp comes after the filling, since each write would set the modification time anew.
  // UTIME_OMIT leaves the access time as it is.
  if (filled && ::futimens(fd.get(), times) != 0) filled = fail(io("stamp " + temp.string(), errno));
  fd.reset();
  if (filled && ::rename(temp.c_str(), target.c_str()) != 0) filled = fail(io("rename " + temp.string(), errno));
  // The rename is the last step that can fail, so after a failure the old target is still intact
  // and just the temporary file has to go.
  if (!filled) ::unlink(temp.c_str());
  return filled;
}

}  // namespace

bool same_file_bytes(const fs::path& a, const fs::path& b) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer before the file type could be
  // checked. O_NOFOLLOW refuses a link as the last part of the path.
  UniqueFd left(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  UniqueFd right(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Every failure gives false, so "cannot tell" is treated like "different".
  if (!left || !right) return false;
  struct stat x {}, y {};
  if (::fstat(left.get(), &x) != 0 || ::fstat(right.get(), &y) != 0) return false;
  if (!S_ISREG(x.st_mode) || !S_ISREG(y.st_mode) || x.st_size != y.st_size) return false;
  std::string first(kBlock, '\0'), second(kBlock, '\0');
  for (;;) {
    auto got = read_some(left.get(), first.data(), first.size(), a);
    auto held = read_some(right.get(), second.data(), second.size(), b);
    if (!got || !held || *got != *held || first.compare(0, *got, second, 0, *held) != 0) return false;
    // The counts are equal at this point, so a short block means both files ended together. A file
    // of 131072 bytes takes two full rounds and a third that reads 0 bytes from each; two empty
    // files are equal at once.
    if (*got < first.size()) return true;
  }
}

// `to` must be an empty file, as replace_whole provides: holes are skipped, not written, so older
// bytes would show through. Seeking and reading use absolute offsets, so the position `from`
// arrives with does not matter.
Result<void> copy_file_bytes(int from, int to, const fs::path& source, const fs::path& target) {
  struct stat info {};
  if (::fstat(from, &info) != 0) return fail(io("inspect " + source.string(), errno));
  off_t size = info.st_size;
  std::string block(kBlock, '\0');
  // Only the parts that hold data are read: a file system without holes
  // (or without a way to find them) has its whole file as one.
  for (off_t at = 0; at < size;) {
    // Take 2 MiB with 4 KiB of data at 1 MiB: the first round finds data at 1048576 and a hole at
    // 1052672 and copies 4096 bytes, the second gets ENXIO and stops, and the final length is set
    // to 2097152.
    off_t data = ::lseek(from, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // a hole up to the end
    if (data < 0) data = at;
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    // If no later hole is found, the rest counts as data. This also guarantees that `at` moves
    // forward. The cap at `size` leaves out whatever is appended during the copy.
    if (hole < 0 || hole <= data) hole = size;
    hole = std::min(hole, size);
    auto reached = copy_range(from, to, data, hole, block, source, target);
    if (!reached) return fail(reached.error());
    // The lower size ends the loop, since `at` is then beyond it, and keeps the final length from
    // padding the copy with zeros.
    if (*reached < hole) size = *reached;  // the source ended sooner
    at = hole;
  }
  // The length, with a hole at the end left a hole.
  if (::ftruncate(to, size) != 0) return fail(io("write " + target.string(), errno));
  return {};
}

Result<struct timespec> modification_time(const fs::path& path) {
  struct stat info {};
  // For a link this is the link's own time, not that of the file it leads to.
  if (::lstat(path.c_str(), &info) != 0) return fail(io("inspect " + path.string(), errno));
  return info.st_mtim;
}

Result<CopyWrite> write_copy(const fs::path& target, std::string_view bytes, const struct timespec& source_time) {
  auto state = settled(target, source_time, [&](const struct stat& info) -> Result<bool> {
    if (static_cast<std::uint64_t>(info.st_size) != bytes.size()) return false;
    UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(io("open " + target.string(), errno));
    std::string held(bytes.size(), '\0');
    auto got = read_some(fd.get(), held.data(), held.size(), target);
    if (!got) return fail(got.error());
    // The count is checked as well, because the file may have shrunk after its size was taken.
    return *got == bytes.size() && held == bytes;
  });
  if (!state) return fail(state.error());
  // The outer layer is the Result, the inner one the optional; a value in it means the target
  // stays as it is.
  if (*state) return **state;
  auto written = replace_whole(target, source_time, [&](int fd, const fs::path& temp) { return write_all(fd, bytes, temp); });
  if (!written) return fail(written.error());
  return CopyWrite::written;
}

Result<CopyWrite> copy_file_over(const fs::path& source, const fs::path& target) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return fail(io("open " + source.string(), errno));
  struct stat from {};
  if (::fstat(in.get(), &from) != 0) return fail(io("inspect " + source.string(), errno));
  if (!S_ISREG(from.st_mode)) return fail(AppError::io("copy " + source.string() + ": not a regular file"));
  std::string a(kBlock, '\0'), b(kBlock, '\0');
  // The comparison reads `in` from its start and runs at most once, so no rewind is needed. The
  // size test saves reading two files that cannot be equal.
  auto state = settled(target, from.st_mtim, [&](const struct stat& info) -> Result<bool> {
    if (info.st_size != from.st_size) return false;
    UniqueFd held(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!held) return fail(io("open " + target.string(), errno));
    for (;;) {
      auto x = read_some(in.get(), a.data(), a.size(), source);
      if (!x) return fail(x.error());
      auto y = read_some(held.get(), b.data(), b.size(), target);
      if (!y) return fail(y.error());
      if (*x != *y || a.compare(0, *x, b, 0, *y) != 0) return false;
      if (*x < a.size()) return true;
    }
  });
  if (!state) return fail(state.error());
  if (*state) return **state;
  // The same open descriptor serves the comparison, the time stamp and the copy, so a source path
  // that is replaced in between cannot mix two files.
  auto written = replace_whole(target, from.st_mtim,
                              [&](int fd, const fs::path& temp) { return copy_file_bytes(in.get(), fd, source, temp); });
  if (!written) return fail(written.error());
  return CopyWrite::written;
}

}  // namespace quaverlin::migration
