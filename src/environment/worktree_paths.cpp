/*
 * Turns a caller's relative path into a place in a repository's work tree, at three strengths. One
 * follows links and needs the target to exist, one resolves the folder but leaves the last name
 * alone, and one checks the text without asking the disk. Removal builds on the second, since it
 * must act on a link itself, and the base64 read on the first. Nothing is kept between calls, so
 * an answer describes the disk only as it was when asked.
 */
#include "environment/worktree_paths.hpp"
#include "text/base64.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "files/read_regular_file.hpp"
#include "paths/path_inside.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::environment {
namespace {

namespace fs = std::filesystem;

// libgit2 answers null for a bare repository, which has no work tree; that becomes an error here,
// before a path is built from the pointer.
Result<fs::path> workdir_of(git_repository* repo) {
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) return fail(AppError::git("No working directory"));
  return fs::path(workdir);
}

}  // namespace

Result<fs::path> resolve_repository_path(git_repository* repo, const std::string& relative) {
  auto workdir = workdir_of(repo);
  if (!workdir) return fail(workdir.error());
  // The root itself is no file: an empty path would otherwise read the work
  // tree's folder.
  if (fs::path(relative).lexically_normal().empty() || fs::path(relative).lexically_normal() == ".") {
    // `a/..` normalizes to `.` and is refused here just as an empty string is.
    return fail(AppError::git("File path is empty"));
  }
  std::error_code ec;
  // Both sides of the last containment check must be canonical: with a work tree reached through a
  // link, the raw root would not be a prefix of its own files' resolved paths.
  fs::path root = fs::canonical(*workdir, ec);
  if (ec) return fail(AppError::git(fmt::format("Failed to resolve workdir: {}", ec.message())));
  // Containment is decided before existence, so a path outside answers the
  // same whether or not something exists there.
  auto inside = paths::resolve_inside(root, relative);
  if (!inside) return fail(AppError::git("Access denied: path is outside repository"));
  fs::path canonical = fs::canonical(*inside, ec);
  if (ec) return fail(AppError::git(fmt::format("Failed to resolve {}: {}", relative, ec.message())));
  // Asked again of the very path handed back, now that canonical() has followed its links and
  // shown that it exists.
  if (!paths::is_within(canonical, root)) return fail(AppError::git("Access denied: path is outside repository"));
  return canonical;
}

Result<fs::path> resolve_repository_entry(git_repository* repo, const std::string& relative) {
  auto workdir = workdir_of(repo);
  if (!workdir) return fail(workdir.error());
  const fs::path normal = fs::path(relative).lexically_normal();
  const fs::path name = normal.filename();
  // The name is taken after normalizing: `src/` and `a/b/..` both end in a slash then, so their
  // name is empty and they are refused, while `src/old.txt` splits into `src` and `old.txt`.
  if (name.empty() || name == "." || name == "..") return fail(AppError::git("File path is empty"));
  std::error_code ec;
  fs::path root = fs::canonical(*workdir, ec);
  if (ec) return fail(AppError::git(fmt::format("Failed to resolve workdir: {}", ec.message())));
  const fs::path folder = normal.parent_path();
  // An entry directly in the root has no folder left to resolve, as the root is canonical already.
  if (folder.empty()) return root / name;
  auto inside = paths::resolve_inside(root, folder);
  if (!inside) return fail(AppError::git("Access denied: path is outside repository"));
  return *inside / name;
}

Result<void> remove_repository_entry(git_repository* repo, const std::string& relative) {
  auto entry = resolve_repository_entry(repo, relative);
  if (!entry) return fail(entry.error());
  // The folder is opened as it was resolved, never through a link put there
  // since; the entry is unlinked by its name in it.
  platform::UniqueFd folder(::open(entry->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    // These two count as done with nothing unlinked, like an entry that is already gone.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(AppError::git(fmt::format("Failed to remove {}: {}", relative, std::strerror(errno))));
  }
  // With flags 0 unlinkat removes no directory; Linux reports one as EISDIR, where POSIX names
  // EPERM.
  if (::unlinkat(folder.get(), entry->filename().c_str(), 0) != 0 && errno != ENOENT) {
    if (errno == EISDIR || errno == EPERM) {
      return fail(AppError::git(fmt::format("Failed to remove {}: it is a folder", relative)));
    }
    return fail(AppError::git(fmt::format("Failed to remove {}: {}", relative, std::strerror(errno))));
  }
  return {};
}

Result<fs::path> join_worktree_relative_path(git_repository* repo, const std::string& relative) {
  auto workdir = workdir_of(repo);
  if (!workdir) return fail(workdir.error());
  fs::path rel(relative);
  // Joining with an absolute path drops the left side: the work tree joined with `/etc/hosts`
  // would be `/etc/hosts`.
  if (rel.is_absolute() || rel.has_root_directory() || rel.has_root_name()) {
    return fail(AppError::git("Access denied: absolute paths are not allowed"));
  }
  // Whole components are compared, so `a/../b` is refused although it would stay inside, and a
  // file named `..a` passes.
  for (const auto& part : rel) {
    if (part == "..") return fail(AppError::git("Access denied: '..' segments are not allowed"));
  }
  return *workdir / rel;
}

Result<std::string> read_worktree_file_base64(git_repository* repo, const std::string& relative) {
  auto path = resolve_repository_path(repo, relative);
  if (!path) return fail(path.error());
  auto bytes = files::read_regular_file(*path, relative, files::kLargestFileSent);
  if (!bytes) return fail(AppError::git(bytes.error().text()));
  return text::encode_base64(*bytes);
}

}  // namespace quaverlin::environment
