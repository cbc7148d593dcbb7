#include "sandbox/data_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::sandbox {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

constexpr mode_t kPrivate = 0700;
constexpr std::size_t kLongestPlainName = 128;

auto log() { return logging::logger("quaverlin_lib::sandbox"); }

std::string_view kind_folder(SandboxDataKind kind) {
  switch (kind) {
    case SandboxDataKind::own: return {};
    case SandboxDataKind::credentials: return "credentials";
    case SandboxDataKind::npm_caches: return "npm-caches";
    case SandboxDataKind::git_logs: return "git-logs";
    case SandboxDataKind::session_copies: return "session-copies";
  }
  return {};
}

// The folders' names below the data folder, outermost first.
std::vector<std::string> folder_names(SandboxDataKind kind, SandboxOwners owners) {
  std::vector<std::string> names{"sandbox"};
  if (const auto folder = kind_folder(kind); !folder.empty()) names.emplace_back(folder);
  for (const auto owner : owners) names.push_back(sandbox_owner_folder_name(owner));
  return names;
}

AppError folder_error(const fs::path& shown, std::string_view step, int code) {
  return AppError::io(
      fmt::format("Cannot prepare {} for the sandbox: {}: {}", shown.string(), step, std::strerror(code)));
}

// The folder `name` in the open folder `at`, made when missing; private.
// Whatever else stands at the name is refused, never followed.
Result<UniqueFd> private_folder(int at, const std::string& name, const fs::path& shown) {
  if (::mkdirat(at, name.c_str(), kPrivate) != 0 && errno != EEXIST) return fail(folder_error(shown, "mkdir", errno));
  UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && (errno == ELOOP || errno == ENOTDIR)) {
    return fail(AppError::io(fmt::format(
        "Cannot prepare {} for the sandbox: something other than a folder (a link, a file) stands there; remove it",
        shown.string())));
  }
  if (!fd) return fail(folder_error(shown, "open", errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(folder_error(shown, "stat", errno));
  if ((st.st_mode & 07777) != kPrivate && ::fchmod(fd.get(), kPrivate) != 0) {
    return fail(folder_error(shown, "chmod", errno));
  }
  return fd;
}

// The reflogs of a worktree lay in git-logs/<worktree> before they were
// their session's: a real folder there moves into the session's folder,
// unless that holds one already.
void adopt_earlier_worktree_logs(int all_logs, int session_logs, const std::string& worktree) {
  struct stat st{};
  if (::fstatat(all_logs, worktree.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
  if (::fstatat(session_logs, worktree.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
  if (::renameat(all_logs, worktree.c_str(), session_logs, worktree.c_str()) != 0) {
    log()->warn("Sandbox: the reflogs kept for worktree {} stay where they were: {}", worktree, std::strerror(errno));
  }
}

// Removes `names` (the last one, with what it holds) below the data folder;
// names[0] is the sandbox folder, which itself never goes.
void remove_below(const fs::path& data_dir, const std::vector<std::string>& names) {
  if (data_dir.empty() || names.size() < 2) return;
  std::error_code ec;
  const fs::path data = fs::canonical(data_dir, ec);
  if (ec) return;
  fs::path parent = data;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) parent /= names[i];
  // Resolved, the folders above must be the very ones named: through a link
  // among them the removal would reach what it names.
  const fs::path resolved = fs::canonical(parent, ec);
  if (ec) return;  // nothing there to remove
  if (resolved != parent || !fs::is_directory(fs::symlink_status(parent, ec))) {
    log()->warn("Sandbox: {} is left as it is: {} is not a folder of the sandboxes' own",
                (parent / names.back()).string(), parent.string());
    return;
  }
  // A link at the name goes itself; remove_all never follows one.
  const fs::path target = parent / names.back();
  fs::remove_all(target, ec);
  if (ec) log()->warn("Sandbox: {} could not be removed: {}", target.string(), ec.message());
}

}  // namespace

std::string sandbox_owner_folder_name(std::string_view owner) {
  const bool plain = !owner.empty() && owner.size() <= kLongestPlainName &&
                     std::all_of(owner.begin(), owner.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                              c == '_';
                     });
  if (plain) return std::string(owner);
  return fmt::format("hash-{:016x}", std::hash<std::string_view>{}(owner));
}

fs::path sandbox_data_path(const fs::path& data_dir, SandboxDataKind kind, SandboxOwners owners) {
  fs::path path = data_dir;
  for (const auto& name : folder_names(kind, owners)) path /= name;
  return path;
}

Result<fs::path> sandbox_data_folder(const fs::path& data_dir, SandboxDataKind kind, SandboxOwners owners) {
  if (data_dir.empty()) return fail(AppError::internal("Data directory not initialized"));
  // The data folder itself is where the user put it, a link or not.
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  UniqueFd at(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return fail(folder_error(data_dir, "open", errno));
  const auto names = folder_names(kind, owners);
  fs::path shown = data_dir;
  for (std::size_t i = 0; i < names.size(); ++i) {
    shown /= names[i];
    auto next = private_folder(at.get(), names[i], shown);
    if (!next) return fail(next.error());
    if (kind == SandboxDataKind::git_logs && owners.size() == 2 && i + 2 == names.size()) {
      adopt_earlier_worktree_logs(at.get(), next->get(), names.back());
    }
    at = std::move(*next);
  }
  return shown;
}

void remove_sandbox_data_folder(const fs::path& data_dir, SandboxDataKind kind, SandboxOwners owners) {
  remove_below(data_dir, folder_names(kind, owners));
}

std::string project_npm_cache_owner(std::string_view project_id) { return "project-" + std::string(project_id); }

std::string session_npm_cache_owner(std::string_view session_id) { return "session-" + std::string(session_id); }

void remove_session_sandbox_folders(const fs::path& data_dir, std::string_view session_id) {
  if (session_id.empty()) return;
  remove_sandbox_data_folder(data_dir, SandboxDataKind::git_logs, {session_id});
  remove_sandbox_data_folder(data_dir, SandboxDataKind::session_copies, {session_id});
  remove_sandbox_data_folder(data_dir, SandboxDataKind::npm_caches, {session_npm_cache_owner(session_id)});
}

void remove_earlier_run_sandbox_folders(const fs::path& data_dir) {
  remove_sandbox_data_folder(data_dir, SandboxDataKind::session_copies);
  remove_below(data_dir, {"sandbox", "npm-cache"});
}

}  // namespace quaverlin::sandbox
