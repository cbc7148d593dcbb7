/*
 * Walks a relative path one part at a time from an opened root, making folders that are missing
 * and refusing links. Each step resolves a single name against the descriptor of the folder before
 * it, so the path is not looked up from the top again. The creating function runs the same walk as
 * the opening one and drops the descriptor it gets. Folders made before a failing step stay in
 * place.
 */
#include "files/folders_without_links.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace quaverlin::files {

namespace fs = std::filesystem;
using error::AppError;

namespace {

AppError link_refused(const fs::path& folder) {
  return AppError::invalid_operation(
      fmt::format("{} is a symbolic link: nothing is written through it", folder.string()));
}

// The folder `name` within the one `parent` holds open, made when missing,
// opened without following a link.
Result<platform::UniqueFd> open_folder_within(const platform::UniqueFd& parent, const std::string& name,
                                              const fs::path& shown) {
  // Used for both opens, so a folder just made is checked as strictly as one that was found.
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  platform::UniqueFd folder(::openat(parent.get(), name.c_str(), kFlags));
  if (!folder && errno == ENOENT) {
    // A folder made meanwhile is as good; a link made meanwhile is refused
    // by the open that follows.
    if (::mkdirat(parent.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(
          AppError::io(fmt::format("Failed to create {}: {}", shown.string(), std::strerror(errno))));
    }
    folder.reset(::openat(parent.get(), name.c_str(), kFlags));
  }
  if (folder) return folder;
  // Kept before fstatat runs, since that call may overwrite errno and the last message would then
  // give the wrong reason.
  const int cause = errno;
  if (cause == ELOOP || cause == ENOTDIR) {
    // A plain file also gives ENOTDIR, so the error code alone does not show a link; the entry
    // itself is looked at to choose the message.
    struct stat info {};
    if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      return std::unexpected(link_refused(shown));
    }
    return std::unexpected(AppError::invalid_operation(fmt::format("{} is not a folder", shown.string())));
  }
  return std::unexpected(AppError::io(fmt::format("Failed to open {}: {}", shown.string(), std::strerror(cause))));
}

}  // namespace

Result<void> create_folders_without_links(const fs::path& root, const fs::path& relative) {
  auto folder = open_folders_without_links(root, relative);
  if (!folder) return std::unexpected(folder.error());
  return {};
}

Result<platform::UniqueFd> open_folders_without_links(const fs::path& root, const fs::path& relative) {
  // The whole path is checked before anything is made: "logs/../x" fails here without leaving
  // "logs" behind. An absolute path fails on its root part, and "logs/" fails on the empty part
  // after the slash.
  for (const auto& part : relative) {
    if (part.empty() || part == "." || part == ".." || part.has_root_directory()) {
      return std::unexpected(AppError::invalid_operation(fmt::format("Invalid folder {}", relative.string())));
    }
  }
  platform::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    return std::unexpected(AppError::io(fmt::format("Failed to open {}: {}", root.string(), std::strerror(errno))));
  }
  fs::path shown = root;
  for (const auto& part : relative) {
    shown /= part;
    auto next = open_folder_within(folder, part.string(), shown);
    if (!next) return std::unexpected(next.error());
    // The folder just opened becomes the parent of the next step: for "a/b", "a" is opened within
    // the root and "b" within "a".
    folder = std::move(*next);
  }
  return folder;
}

}  // namespace quaverlin::files
