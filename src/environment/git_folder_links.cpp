#include "environment/git_folder_links.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "environment/git_folders.hpp"
#include "environment/work_tree_branches.hpp"
#include "paths/paths.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::environment {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// The folders git writes in place inside of, searched through.
constexpr std::array kFolders{"logs", "rebase-merge", "rebase-apply", "sequencer"};
constexpr std::array kFiles{"COMMIT_EDITMSG", "MERGE_MSG", "SQUASH_MSG", "FETCH_HEAD", "MERGE_HEAD", "MERGE_MODE",
                            "AUTO_MERGE",     "ORIG_HEAD", "MERGE_RR",   "HEAD",       "index"};
// Deeper than any ref name's reflog.
constexpr int kDeepestFolder = 64;

AppError unremoved(const fs::path& path, std::string_view why) {
  return AppError::io(fmt::format(
      "Git was not run: {} in the work tree's git folder is a link, which git would write through, and it could "
      "not be removed: {}",
      path.string(), why));
}

AppError unsearched(const fs::path& path, std::string_view why) {
  return AppError::io(fmt::format(
      "Git was not run: {} in the work tree's git folder could not be searched for links git would write through: {}",
      path.string(), why));
}

// The name of an entry of the open folder `at` that is no file nor folder
// goes; a folder is searched through when `search`.
Result<void> clear_entry(int at, const char* name, const fs::path& shown, bool search, int depth);

Result<void> clear_folder(int at, const char* name, const fs::path& shown, int depth) {
  if (depth > kDeepestFolder) return fail(unsearched(shown, "its folders lie too deep"));
  UniqueFd folder(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOENT) return {};
    // Replaced since it was looked at: judged again, as what it is now.
    if (errno == ELOOP || errno == ENOTDIR) return clear_entry(at, name, shown, false, depth);
    return fail(unsearched(shown, std::strerror(errno)));
  }
  std::vector<std::string> names;
  {
    DIR* listing = ::fdopendir(::dup(folder.get()));
    if (listing == nullptr) return fail(unsearched(shown, std::strerror(errno)));
    while (const dirent* d = ::readdir(listing)) {
      const std::string_view entry = d->d_name;
      if (entry != "." && entry != "..") names.emplace_back(entry);
    }
    ::closedir(listing);
  }
  for (const auto& entry : names) {
    if (auto cleared = clear_entry(folder.get(), entry.c_str(), shown / entry, true, depth + 1); !cleared) {
      return cleared;
    }
  }
  return {};
}

Result<void> clear_entry(int at, const char* name, const fs::path& shown, bool search, int depth) {
  struct stat st{};
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(unsearched(shown, std::strerror(errno)));
  }
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return search ? clear_folder(at, name, shown, depth) : Result<void>{};
  // unlinkat removes a link itself, never what it names.
  if (::unlinkat(at, name, 0) != 0 && errno != ENOENT) return fail(unremoved(shown, std::strerror(errno)));
  return {};
}

AppError not_kept(const fs::path& top, const fs::path& git_dir) {
  return AppError::invalid_operation(
      fmt::format("Git was not run: the session's work tree {} has its git folder at {}, which its repository does "
                  "not keep for it",
                  top.string(), git_dir.string()));
}

AppError untold(const fs::path& top, std::string_view why) {
  return AppError::invalid_operation(fmt::format(
      "Git was not run: the session's work tree {} has no git folder that can be told: {}", top.string(), why));
}

// The top of the session's worktree that `folder` is or lies in, as
// `session_of_work_tree` tells it; none for a folder elsewhere.
std::optional<fs::path> session_work_tree_top(const fs::path& folder) {
  const auto sid = session_of_work_tree(folder);
  if (!sid) return std::nullopt;
  std::error_code ec;
  const fs::path sessions = fs::weakly_canonical(paths::quaverlin_home_dir() / "w", ec);
  if (ec) return std::nullopt;
  return sessions / *sid;
}

// The git folder of the session's worktree at `top`, read from paths alone;
// none when the worktree has no `.git`.
Result<std::optional<fs::path>> session_git_folder(const fs::path& top) {
  const fs::path dot_git = top / ".git";
  std::error_code ec;
  const auto status = fs::symlink_status(dot_git, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) return fail(untold(top, ec.message()));
  // A git folder of its own, made in the worktree its agent writes.
  if (fs::is_directory(status)) {
    auto own = fs::canonical(dot_git, ec);
    if (ec) return fail(untold(top, ec.message()));
    return std::optional<fs::path>(std::move(own));
  }
  if (fs::is_symlink(status)) return fail(untold(top, ".git is a link"));
  if (!fs::is_regular_file(status)) return fail(untold(top, ".git is neither a file nor a folder"));
  const auto git_dir = work_tree_git_dir(top);
  if (!git_dir) return fail(untold(top, "its .git file names no folder"));
  // `<repository>/worktrees/<name>`, of a repository that is not one an
  // agent made in a session's worktree, and whose `commondir` (which the
  // agent may rewrite too) leads back to that repository.
  const fs::path kept_in = git_dir->parent_path();
  const fs::path repository = kept_in.parent_path();
  if (kept_in.filename() != "worktrees" || session_of_work_tree(repository)) return fail(not_kept(top, *git_dir));
  if (git_common_dir(*git_dir) != repository) return fail(not_kept(top, *git_dir));
  return git_dir;
}

}  // namespace

Result<void> clear_session_git_folder(const fs::path& folder) {
  const auto top = session_work_tree_top(folder);
  if (!top) return {};
  auto git_dir = session_git_folder(*top);
  if (!git_dir) return fail(git_dir.error());
  if (!*git_dir) return {};
  return remove_links_git_writes_through(**git_dir);
}

Result<void> remove_links_git_writes_through(const fs::path& git_dir) {
  const UniqueFd folder(::open(git_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    return fail(AppError::io(
        fmt::format("Git was not run: the work tree's git folder {} could not be opened: {}", git_dir.string(),
                    std::strerror(errno))));
  }
  for (const char* name : kFolders) {
    if (auto cleared = clear_entry(folder.get(), name, git_dir / name, true, 0); !cleared) return cleared;
  }
  for (const char* name : kFiles) {
    if (auto cleared = clear_entry(folder.get(), name, git_dir / name, false, 0); !cleared) return cleared;
  }
  return {};
}

}  // namespace quaverlin::environment
