#include "workspace_delta/scratch_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace quaverlin::workspace_delta {
namespace {

bool has_drive_prefix(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

AppError refused(std::string_view path) {
  return AppError::internal(fmt::format("Refused path '{}' in workspace delta: not a plain relative path",
                                        text::lossy_utf8(path)));
}

}  // namespace

Result<std::vector<std::string>> split_delta_path(std::string_view path) {
  if (path.starts_with('/') || path.starts_with('\\') || has_drive_prefix(path) ||
      path.find('\0') != std::string_view::npos) {
    return fail(refused(path));
  }
  std::vector<std::string> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(refused(path));
    parts.emplace_back(part);
  }
  if (parts.empty()) return fail(refused(path));
  return parts;
}

Result<FolderChain> open_folder_chain(const std::filesystem::path& root, const std::vector<std::string>& parts,
                                      bool create, std::string_view shown_path) {
  FolderChain chain;
  platform::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return fail(AppError::io(fmt::format("open {}: {}", root.string(), std::strerror(errno))));
  chain.folders.push_back(std::move(top));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int parent = chain.folders.back().get();
    const char* name = parts[i].c_str();
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) {
        return fail(AppError::io(
            fmt::format("create folder for {}: {}", text::lossy_utf8(shown_path), std::strerror(errno))));
      }
      fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0 && errno == ENOENT) return chain;
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      return fail(AppError::internal(fmt::format("Refused path '{}' in workspace delta: '{}' is a link or no folder",
                                                 text::lossy_utf8(shown_path), text::lossy_utf8(parts[i]))));
    }
    if (fd < 0) {
      return fail(AppError::io(fmt::format("open folder for {}: {}", text::lossy_utf8(shown_path), std::strerror(errno))));
    }
    chain.folders.emplace_back(fd);
  }
  chain.complete = true;
  return chain;
}

Result<std::string> read_link_target(int folder, const char* name, std::size_t size_hint, std::string_view shown_path) {
  std::string target(std::max<std::size_t>(size_hint, 64) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(folder, name, target.data(), target.size());
    if (n < 0) {
      return fail(AppError::io(fmt::format("read link {}: {}", text::lossy_utf8(shown_path), std::strerror(errno))));
    }
    // A target that fills the buffer may have been cut: read again with more room.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

EntryKind entry_kind_at(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::missing;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  if (S_ISDIR(st.st_mode)) return EntryKind::folder;
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  return EntryKind::other;
}

}  // namespace quaverlin::workspace_delta
