#include "commands/repository_scope.hpp"

#include <system_error>

#include "app/app_state.hpp"
#include "db/projects.hpp"
#include "paths/paths.hpp"
#include "projects/clone_url.hpp"
#include "projects/project_folder.hpp"

namespace quaverlin::commands {

namespace {

const char* const kOutside = "Access denied: path is outside repository";

// The resolved form of an existing prefix of `path`, the rest appended; empty
// when the path cannot be resolved at all.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) return {};
  return out;
}

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::filesystem::path>> repository_roots(app::AppState& state) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto projects = db::fetch_projects(*db->pool);
  if (!projects) return fail(projects.error());
  std::vector<std::filesystem::path> roots;
  for (const auto& project : *projects) {
    // Only the projects the user sees: a hidden row never widens the scope.
    // A folder that now resolves to one holding the home folder (a link
    // put in its place, say) is no root either.
    if (project.path.empty() || !projects::has_remote_clone_url(project)) continue;
    if (auto root = resolved(project.path); projects::may_be_project_folder(root)) roots.push_back(std::move(root));
  }
  const auto home = paths::quaverlin_home_dir();
  for (const char* kept : {"w", "repos"}) {
    if (auto root = resolved(home / kept); !root.empty()) roots.push_back(std::move(root));
  }
  return roots;
}

Result<std::string> confine_path(const std::string& path, const std::vector<std::filesystem::path>& roots) {
  if (path.empty() || path.find('\0') != std::string::npos) return fail(AppError::git(kOutside));
  const auto candidate = resolved(path);
  if (candidate.empty()) return fail(AppError::git(kOutside));
  for (const auto& root : roots) {
    if (lies_within(candidate, root)) return candidate.string();
  }
  return fail(AppError::git(kOutside));
}

Result<std::string> confine_repository_path(app::AppState& state, const std::string& path) {
  auto roots = repository_roots(state);
  if (!roots) return fail(roots.error());
  return confine_path(path, *roots);
}

}  // namespace quaverlin::commands
