#include "terminal_commands/sandbox_git_objects.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "environment/worktree_objects.hpp"
#include "files/fresh_file.hpp"
#include "logging/logger.hpp"
#include "platform/unique_fd.hpp"
#include "sandbox/data_folders.hpp"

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

struct SandboxedWorktree {
  fs::path worktree;
  fs::path own;
  fs::path shared;
};

// The worktrees of the sandboxed terminals started, by terminal id.
class SandboxedWorktrees {
 public:
  void note(std::string_view terminal_id, SandboxedWorktree worktree) {
    std::lock_guard lock(mutex_);
    by_terminal_.insert_or_assign(std::string(terminal_id), std::move(worktree));
  }
  std::optional<SandboxedWorktree> find(std::string_view terminal_id) const {
    std::lock_guard lock(mutex_);
    const auto found = by_terminal_.find(terminal_id);
    if (found == by_terminal_.end()) return std::nullopt;
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SandboxedWorktree, std::less<>> by_terminal_;
};

SandboxedWorktrees& sandboxed_worktrees() {
  static SandboxedWorktrees worktrees;
  return worktrees;
}

bool same_folder(const char* opened, const fs::path& noted) {
  std::error_code ec;
  return opened != nullptr && fs::canonical(opened, ec) == noted && !ec;
}

}  // namespace

Result<std::vector<sandbox::BindElsewhere>> sandbox_object_binds(const fs::path& own, const fs::path& shared) {
  std::error_code ec;
  const fs::path store = fs::canonical(shared / "objects", ec);
  if (ec) {
    return fail(AppError::io(fmt::format("Cannot find the object store of {}: {}", shared.string(), ec.message())));
  }
  const fs::path folder = environment::worktree_object_folder(own);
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

Result<sandbox::BindElsewhere> sandbox_logs_bind(const fs::path& own, const fs::path& data_dir,
                                                 std::string_view session_id) {
  std::error_code ec;
  const fs::path own_folder = fs::canonical(own, ec);
  if (ec) return fail(AppError::io(fmt::format("Cannot find the git folder {}: {}", own.string(), ec.message())));
  const UniqueFd own_fd(::open(own_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own_fd) return fail(folder_error(own_folder, "open", errno));
  // Bound over, the folder must be a real one: over a link the bind would
  // land where it leads, and the name stay a link for git outside.
  if (auto logs = real_folder(own_fd.get(), "logs", own_folder / "logs"); !logs) return fail(logs.error());
  const std::string worktree = fmt::format("{:016x}", std::hash<std::string>{}(own_folder.string()));
  auto shown = sandbox::sandbox_data_folder(data_dir, sandbox::SandboxDataKind::git_logs, {session_id, worktree});
  if (!shown) return fail(shown.error());
  return sandbox::BindElsewhere{std::move(*shown), own_folder / "logs", true};
}

void note_sandboxed_worktree(std::string_view terminal_id, const fs::path& worktree, const fs::path& own,
                             const fs::path& shared) {
  std::error_code ec;
  fs::path own_folder = fs::canonical(own, ec);
  if (ec) return;
  fs::path shared_folder = fs::canonical(shared, ec);
  if (ec) return;
  sandboxed_worktrees().note(terminal_id, {worktree, std::move(own_folder), std::move(shared_folder)});
}

std::size_t take_sandboxed_objects(std::string_view terminal_id) {
  const auto noted = sandboxed_worktrees().find(terminal_id);
  if (!noted) return 0;
  const auto log = logging::logger("quaverlin_lib::sandbox");
  auto repo = environment::open_work_tree_at(noted->worktree);
  if (!repo) {
    log->warn("Sandbox: what the agent staged in {} stays in its own object folder: {}", noted->worktree.string(),
              repo.error().display());
    return 0;
  }
  // The agent wrote ".git" and the worktree's git folder: the store of
  // another repository never takes anything from here.
  if (!same_folder(git_repository_path(repo->get()), noted->own) ||
      !same_folder(git_repository_commondir(repo->get()), noted->shared)) {
    log->warn("Sandbox: what the agent staged in {} stays in its own object folder: its git folders are not those "
              "it started with",
              noted->worktree.string());
    return 0;
  }
  auto index = environment::open_index(repo->get());
  if (!index) {
    log->warn("Sandbox: what the agent staged in {} stays in its own object folder: {}", noted->worktree.string(),
              index.error().display());
    return 0;
  }
  return environment::take_worktree_objects(repo->get(), index->get());
}

}  // namespace quaverlin::terminal_commands
