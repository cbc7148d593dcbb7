#include "commands/repository_scope.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "app/app_state.hpp"
#include "db/rows_version.hpp"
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

// Both canonical: `root` itself or a path below it, whole components only.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::string_view p = path.native();
  std::string_view r = root.native();
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);  // a trailing separator of the root
  if (r.empty() || !p.starts_with(r)) return false;
  return p.size() == r.size() || r == "/" || p[r.size()] == '/';
}

}  // namespace

namespace {

using Roots = std::shared_ptr<const std::vector<std::filesystem::path>>;

// The roots, read again only when a project row changed, or for another
// database or home folder (tests run several in one program).
Result<Roots> current_roots(app::AppState& state) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  const auto home = paths::quaverlin_home_dir();
  static std::mutex mutex;
  static struct {
    std::filesystem::path database;
    std::filesystem::path home;
    std::uint64_t version = 0;
    Roots roots;
  } cached;
  // Read before the rows: a change committed meanwhile moves it past the
  // value kept, and the next call reads again.
  const std::uint64_t version = db::rows_version(db::WatchedRows::projects);
  {
    std::lock_guard lock(mutex);
    if (cached.roots && cached.version == version && cached.database == db->pool->file() && cached.home == home) {
      return cached.roots;
    }
  }
  auto projects = db::fetch_projects(*db->pool);
  if (!projects) return fail(projects.error());
  auto roots = std::make_shared<std::vector<std::filesystem::path>>();
  for (const auto& project : *projects) {
    // Only the projects the user sees: a hidden row never widens the scope.
    // A folder that now resolves to one holding the home folder (a link
    // put in its place, say) is no root either.
    if (project.path.empty() || !projects::has_remote_clone_url(project)) continue;
    if (auto root = resolved(project.path); projects::may_be_project_folder(root)) roots->push_back(std::move(root));
  }
  for (const char* kept : {"w", "repos"}) {
    if (auto root = resolved(home / kept); !root.empty()) roots->push_back(std::move(root));
  }
  std::lock_guard lock(mutex);
  cached.database = db->pool->file();
  cached.home = home;
  cached.version = version;
  cached.roots = roots;
  return Roots(std::move(roots));
}

}  // namespace

Result<std::vector<std::filesystem::path>> repository_roots(app::AppState& state) {
  auto roots = current_roots(state);
  if (!roots) return fail(roots.error());
  return **roots;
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
  auto roots = current_roots(state);
  if (!roots) return fail(roots.error());
  return confine_path(path, **roots);
}

}  // namespace quaverlin::commands
