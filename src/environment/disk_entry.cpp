#include "environment/disk_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"

namespace quaverlin::environment {

namespace {

using Found = std::expected<std::optional<DiskEntry>, NoDiskBlob>;

Found link_entry(const std::filesystem::path& path) {
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink(path, ec).string();
  DiskEntry entry{GIT_FILEMODE_LINK, {}};
  if (ec || git_odb_hash(&entry.id, target.data(), target.size(), GIT_OBJECT_BLOB) != 0) {
    git_error_clear();
    return std::unexpected(NoDiskBlob::unreadable);
  }
  return entry;
}

// The file is opened without following a link (nor waiting on a pipe put
// in its place) and hashed through its descriptor, so the bytes hashed are
// those of the file the open found.
Found file_entry(const std::filesystem::path& path) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(NoDiskBlob::unreadable);
  auto id = open_file_blob_id(fd.get());
  if (!id) return std::unexpected(NoDiskBlob::unreadable);
  return DiskEntry{(info.st_mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB, *id};
}

}  // namespace

Result<git_oid> open_file_blob_id(int fd) {
  // The library hashes a file by name, in blocks: the descriptor's own name,
  // which opens the same file anew.
  const std::string opened = fmt::format("/proc/self/fd/{}", fd);
  git_oid id{};
  if (int rc = git_odb_hashfile(&id, opened.c_str(), GIT_OBJECT_BLOB); rc != 0) return std::unexpected(git2_error(rc));
  return id;
}

std::expected<std::optional<DiskEntry>, NoDiskBlob> disk_entry(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(NoDiskBlob::unreadable);
  }
  if (S_ISLNK(info.st_mode)) return link_entry(path);
  if (S_ISREG(info.st_mode)) return file_entry(path);
  return std::unexpected(S_ISDIR(info.st_mode) ? NoDiskBlob::folder : NoDiskBlob::other_kind);
}

}  // namespace quaverlin::environment
