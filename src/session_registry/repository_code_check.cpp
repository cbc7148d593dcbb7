/*
 * Builds the callback that tells, for a git common directory, whether some project owns that
 * repository and its code consent is granted. The project list, the configs and the consents are
 * read anew at each call, so a changed consent counts from the next call on. A read that fails
 * answers false.
 */
#include "session_registry/repository_code_check.hpp"

#include <filesystem>

#include "db/projects.hpp"
#include "projects/config_branch.hpp"
#include "session_registry/code_consent.hpp"

namespace quaverlin::session_registry {
namespace {

namespace fs = std::filesystem;

// weakly_canonical accepts a path whose tail does not exist yet. A trailing slash that survives
// leaves an empty last component, so "/a/b/" is cut to "/a/b" and compares equal to it. An error
// gives an empty path, which owns() refuses as a project folder.
fs::path canonical_folder(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) return {};
  if (out.filename().empty()) out = out.parent_path();
  return out;
}

// A project's folder is its bare repository, or a working folder whose
// repository is its ".git" folder; the session worktrees share either.
bool owns(const db::Project& project, const fs::path& common_dir) {
  // Both forms are compared with `common_dir` as it was passed in, so callers hand over a
  // canonical path without a trailing slash.
  if (project.path.empty()) return false;
  const fs::path folder = canonical_folder(project.path);
  return !folder.empty() && (folder == common_dir || canonical_folder(folder / ".git") == common_dir);
}

bool granted(const db::DbHandle& db, const db::Project& project) {
  auto config = projects::load_project_config_or_default(project.path);
  if (!config) return false;
  auto consent = read_project_code_consent(*db.pool, project.id, *config);
  return consent && consent->granted;
}

}  // namespace

environment::RepositoryCodeCheck project_repository_code_check(std::shared_ptr<db::DbSlot> db) {
  return [db = std::move(db)](const fs::path& common_dir) {
    auto handle = db->try_get();
    if (!handle) return false;
    auto projects = db::fetch_projects(*handle->pool);
    if (!projects) return false;
    bool owned = false;
    for (const auto& project : *projects) {
      if (!owns(project, common_dir)) continue;
      // One owner without consent decides at once. A granted one does not end the loop, because a
      // later project may own the same repository.
      if (!granted(*handle, project)) return false;
      owned = true;
    }
    return owned;
  };
}

}  // namespace quaverlin::session_registry
