#include "environment/git_folder_links.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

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

}  // namespace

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
