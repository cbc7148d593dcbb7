#include "terminal_commands/sandbox_git_objects.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "files/fresh_file.hpp"
#include "platform/unique_fd.hpp"
#include "substrate/worktree/worktree_objects.hpp"

namespace quaverlin::terminal_commands {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

AppError folder_error(const fs::path& path, std::string_view step, int code) {
  return AppError::io(
      fmt::format("Cannot prepare {} for the sandbox: {}: {}", path.string(), step, std::strerror(code)));
}

// The folder `name` in the open folder `at`, made when missing. Whatever
// else stands at the name (a link, a file) is removed first, never
// followed, so that nothing is written or bound through it.
Result<UniqueFd> real_folder(int at, const char* name, const fs::path& shown) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdirat(at, name, 0777) != 0 && errno != EEXIST) return fail(folder_error(shown, "mkdir", errno));
    UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    if (errno != ELOOP && errno != ENOTDIR) return fail(folder_error(shown, "open", errno));
    // unlinkat removes a link itself, never what it names.
    if (::unlinkat(at, name, 0) != 0 && errno != ENOENT) return fail(folder_error(shown, "remove", errno));
  }
  return fail(folder_error(shown, "open", ELOOP));
}

// Replaces the file `name` in the open folder `at` by one holding `text`:
// written fresh beside it and renamed over it, so that a link or another
// name of a file planted there is replaced, never written through.
Result<void> replace_file_in(int at, const char* name, std::string_view text, const fs::path& shown) {
  const std::string temp = files::temporary_name_beside(name).string();
  UniqueFd fd(::openat(at, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail(folder_error(shown, "create", errno));
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::unlinkat(at, temp.c_str(), 0);
      return fail(folder_error(shown, "write", code));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::renameat(at, temp.c_str(), at, name) != 0) {
    const int code = errno;
    ::unlinkat(at, temp.c_str(), 0);
    return fail(folder_error(shown, "rename", code));
  }
  return {};
}

}  // namespace

Result<std::vector<sandbox::BindElsewhere>> sandbox_object_binds(const fs::path& own, const fs::path& shared) {
  std::error_code ec;
  const fs::path store = fs::canonical(shared / "objects", ec);
  if (ec) {
    return fail(AppError::io(fmt::format("Cannot find the object store of {}: {}", shared.string(), ec.message())));
  }
  const fs::path folder = substrate::worktree::worktree_object_folder(own);
  // The worktree's git folder is bound as it is: the sandbox gives no
  // agent a way to move it.
  const UniqueFd own_fd(::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own_fd) return fail(folder_error(own, "open", errno));
  auto objects = real_folder(own_fd.get(), folder.filename().c_str(), folder);
  if (!objects) return fail(objects.error());
  auto info = real_folder(objects->get(), "info", folder / "info");
  if (!info) return fail(info.error());
  const std::string alternates = std::string(kStoreInsideSandbox) + "\n";
  if (auto r = replace_file_in(info->get(), "alternates", alternates, folder / "info" / "alternates"); !r) {
    return fail(r.error());
  }
  return std::vector<sandbox::BindElsewhere>{
      {folder, folder, true},
      {folder, store, true},
      {store, fs::path(kStoreInsideSandbox), false},
  };
}

}  // namespace quaverlin::terminal_commands
