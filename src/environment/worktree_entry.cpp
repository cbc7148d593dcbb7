/*
 * Walks a '/'-separated path one segment at a time from a descriptor on the work tree, then reads
 * or replaces the entry at its end relative to the last folder's descriptor. Writing and reading
 * split the path by the same rules and open the folders below the work tree without following
 * links. Writing creates missing folders and renames a finished temporary entry into place;
 * reading takes a missing or linked folder to mean that there is no entry. Opening and reading are
 * separate steps, so a caller can look at the size before it reads a file's bytes.
 */
#include "environment/worktree_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "files/fresh_file.hpp"
#include "platform/unique_fd.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

using platform::UniqueFd;

// The error number is a parameter rather than read from errno here, so a caller can save it before
// a clean-up call that may change errno.
AppError system_error(std::string_view step, std::string_view relative, int error) {
  return AppError::git(fmt::format("Failed to {} {}: {}", step, text::lossy_utf8(relative), std::strerror(error)));
}

// Empty and "." segments are dropped, so "a//b/./c" gives a, b, c. A list that is returned holds
// at least one segment, which is why callers use back() on it without a check.
Result<std::vector<std::string>> split_relative(std::string_view relative) {
  std::vector<std::string> parts;
  if (relative.starts_with('/')) return fail(AppError::git("Access denied: absolute paths are not allowed"));
  while (!relative.empty()) {
    auto slash = relative.find('/');
    std::string_view part = relative.substr(0, slash);
    relative.remove_prefix(slash == std::string_view::npos ? relative.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(AppError::git("Access denied: '..' segments are not allowed"));
    // Tests the first segment that is kept: for "./.git/config" the "." was skipped, parts is
    // still empty, and the path is refused.
    if (parts.empty() && part == ".git") return fail(AppError::git("Access denied: path is inside .git"));
    parts.emplace_back(part);
  }
  if (parts.empty()) return fail(AppError::git("Access denied: empty path"));
  return parts;
}

// A folder below `parent`, opened without following a link; created when missing.
Result<UniqueFd> open_folder(int parent, const std::string& name, std::string_view relative) {
  // The first round may find nothing and create the folder; the second opens it by the same
  // no-link rules, whoever created it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == ELOOP || errno == ENOTDIR) {
      return fail(AppError::git(fmt::format("Access denied: '{}' in {} is not a folder", text::lossy_utf8(name),
                                            text::lossy_utf8(relative))));
    }
    if (errno != ENOENT) return fail(system_error("open the folder of", relative, errno));
    // EEXIST means something appeared at the name after the open above; the next round finds out
    // whether it is a folder.
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail(system_error("create the folder of", relative, errno));
    }
  }
  return fail(system_error("open the folder of", relative, ENOENT));
}

// A write may take fewer bytes than it was offered, so the view shrinks by what was taken until
// nothing is left. Empty content succeeds without a call.
Result<void> write_all(int fd, std::string_view content, std::string_view relative) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error("write", relative, errno));
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The new entry under a fresh temporary name in `folder`.
Result<std::string> make_temporary(int folder, std::string_view content, WorktreeEntryKind kind,
                                   std::string_view relative) {
  // A name already in use costs one round and a fresh name is tried; after 100 taken names the
  // call fails with EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = files::temporary_entry_name();
    if (kind == WorktreeEntryKind::symlink) {
      std::string target(content);
      // symlinkat reads the target up to its first NUL, so a target holding one would be cut short
      // without an error.
      if (target.find('\0') != std::string::npos) return fail(AppError::git("Invalid symbolic link target"));
      if (::symlinkat(target.c_str(), folder, temp.c_str()) == 0) return temp;
      if (errno == EEXIST) continue;
      return fail(system_error("create the link", relative, errno));
    }
    mode_t mode = kind == WorktreeEntryKind::executable ? 0777 : 0666;
    // O_EXCL makes the open fail when the name exists, so the bytes never go into an entry that
    // was there before.
    int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail(system_error("create", relative, errno));
    UniqueFd file(fd);
    auto written = write_all(file.get(), content, relative);
    // A write error can first show up at close, so its result counts too. release() gives up
    // ownership first, or the descriptor would be closed a second time by its owner.
    if (written && ::close(file.release()) != 0) written = fail(system_error("write", relative, errno));
    if (!written) {
      ::unlinkat(folder, temp.c_str(), 0);
      return fail(written.error());
    }
    return temp;
  }
  return fail(system_error("create", relative, EEXIST));
}

}  // namespace

Result<struct stat> replace_worktree_entry(const std::filesystem::path& workdir, std::string_view relative,
                                           std::string_view content, WorktreeEntryKind kind) {
  auto parts = split_relative(relative);
  if (!parts) return fail(parts.error());
  int root = ::open(workdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return fail(system_error("open the work tree for", relative, errno));
  UniqueFd folder(root);
  // Stops before the last segment: for "a/b/c.txt" it opens a, then b inside a, and c.txt stays as
  // the name. A single segment leaves the work tree's own folder in use.
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    auto next = open_folder(folder.get(), (*parts)[i], relative);
    if (!next) return fail(next.error());
    folder = std::move(*next);
  }
  const std::string& name = parts->back();
  auto temp = make_temporary(folder.get(), content, kind, relative);
  if (!temp) return fail(temp.error());
  struct stat made {};
  // The status is taken under the temporary name, while the entry is known to be the one just
  // made; it is the identity checked after the rename.
  if (::fstatat(folder.get(), temp->c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::renameat(folder.get(), temp->c_str(), folder.get(), name.c_str()) != 0) {
    // Saved before unlinkat, which may overwrite errno.
    int error = errno;
    ::unlinkat(folder.get(), temp->c_str(), 0);
    return fail(system_error("replace", relative, error));
  }
  // The rename changes the inode's change time: report what is there now.
  struct stat now {};
  // Another process may have replaced the entry since the rename. Only the same inode on the same
  // device is reported from the second look; otherwise the status taken before the rename is
  // returned.
  if (::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == made.st_ino &&
      now.st_dev == made.st_dev) {
    return now;
  }
  return made;
}

namespace {

// ENOTDIR and ELOOP are what a link or a plain file in a folder's place gives, so reads answer
// "nothing there" where a write is refused.
bool is_absence(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

// None when the link is gone since it was looked at.
Result<std::optional<std::string>> read_link_target(int folder, const std::string& name, std::size_t size_hint,
                                                    std::string_view relative) {
  // readlinkat cuts a long target without saying so, so a completely filled buffer counts as too
  // small. With a hint of 10 the buffer is 65 bytes; a 65-byte target fills it, and the next round
  // has 130.
  std::string target(std::max<std::size_t>(size_hint, 64) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0 && is_absence(errno)) return std::optional<std::string>{};
    if (n < 0) return fail(system_error("read the link", relative, errno));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return std::optional<std::string>(std::move(target));
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

Result<std::optional<OpenWorktreeEntry>> open_worktree_entry(const std::filesystem::path& workdir,
                                                             std::string_view relative) {
  auto parts = split_relative(relative);
  if (!parts) return fail(parts.error());
  UniqueFd folder(::open(workdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(system_error("open the work tree of", relative, errno));
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    int fd = ::openat(folder.get(), (*parts)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && is_absence(errno)) return std::optional<OpenWorktreeEntry>{};
    if (fd < 0) return fail(system_error("open the folder of", relative, errno));
    folder = UniqueFd(fd);
  }
  const std::string& name = parts->back();
  struct stat st{};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (is_absence(errno)) return std::optional<OpenWorktreeEntry>{};
    return fail(system_error("inspect", relative, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    auto target = read_link_target(folder.get(), name, static_cast<std::size_t>(st.st_size), relative);
    if (!target) return fail(target.error());
    if (!*target) return std::optional<OpenWorktreeEntry>{};
    // Taken before the string is moved into the entry.
    const auto size = (*target)->size();
    return std::optional<OpenWorktreeEntry>(OpenWorktreeEntry{size, std::move(*target), {}});
  }
  if (!S_ISREG(st.st_mode)) return std::optional<OpenWorktreeEntry>{};
  // O_NOFOLLOW: a link swapped in since the look above is not opened;
  // O_NONBLOCK: nor does a fifo swapped in hold the open.
  UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file && is_absence(errno)) return std::optional<OpenWorktreeEntry>{};
  if (!file) return fail(system_error("open", relative, errno));
  // Looks again through the descriptor, as the name may have been given to something else since
  // the first look. The size stored below is therefore that of the file actually opened.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<OpenWorktreeEntry>{};
  return std::optional<OpenWorktreeEntry>(
      OpenWorktreeEntry{static_cast<std::uint64_t>(st.st_size), std::nullopt, std::move(file)});
}

// Reading moves the descriptor's position, so a regular file's entry yields its bytes once; a
// link's text can be asked for repeatedly.
Result<std::optional<std::string>> read_open_worktree_entry(const OpenWorktreeEntry& entry, std::string_view relative,
                                                            std::uint64_t limit) {
  if (entry.link_target) {
    if (entry.link_target->size() > limit) return std::optional<std::string>{};
    return entry.link_target;
  }
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(entry.file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error("read", relative, errno));
    if (n == 0) return std::optional<std::string>(std::move(bytes));
    // bytes never grows past limit, so the subtraction can't wrap, while a sum could with the
    // largest limit. With a limit of 100000, a first read of 65536 leaves 34464, and a next read
    // of 40000 gives none.
    if (static_cast<std::uint64_t>(n) > limit - bytes.size()) return std::optional<std::string>{};
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::optional<std::string>> read_worktree_entry(const std::filesystem::path& workdir, std::string_view relative) {
  auto entry = open_worktree_entry(workdir, relative);
  if (!entry) return fail(entry.error());
  if (!*entry) return std::optional<std::string>{};
  return read_open_worktree_entry(**entry, relative);
}

}  // namespace quaverlin::environment
