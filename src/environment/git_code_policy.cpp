/*
 * Keeps one process-wide check and asks it about the common git folder that libgit2 finds from a
 * path. Installing and asking share a slot guarded by its mutex. The answer is no unless a check
 * is installed, the folder resolves and the check agrees.
 */
#include "environment/git_code_policy.hpp"

#include <git2.h>

#include <mutex>

#include "environment/git_library.hpp"

namespace quaverlin::environment {
namespace {

namespace fs = std::filesystem;

struct InstalledCheck {
  std::mutex mutex;
  RepositoryCodeCheck check;
};

InstalledCheck& installed() {
  static InstalledCheck slot;
  return slot;
}

}  // namespace

void set_repository_code_check(RepositoryCodeCheck check) {
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  slot.check = std::move(check);
}

std::optional<fs::path> repository_common_dir(const fs::path& folder) {
  ensure_git_library();
  git_repository* raw = nullptr;
  // Searched upwards from the folder, as git itself searches.
  if (git_repository_open_ext(&raw, folder.c_str(), 0, nullptr) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_repository> repo(raw);
  const char* common = git_repository_commondir(raw);
  if (common == nullptr) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::path(common), ec);
  if (ec) return std::nullopt;
  // A path ending in a slash has an empty filename: "/a/.git/" becomes "/a/.git", so the check
  // sees one spelling per repository.
  if (canonical.filename().empty()) canonical = canonical.parent_path();
  return canonical;
}

bool repository_code_allowed(const fs::path& folder) {
  RepositoryCodeCheck check;
  {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    // Copied so that the check runs after the lock is released; a check that installs another
    // would otherwise deadlock here.
    check = slot.check;
  }
  if (!check) return false;
  const auto common = repository_common_dir(folder);
  return common && check(*common);
}

}  // namespace quaverlin::environment
