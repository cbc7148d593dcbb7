/*
 * Matches folders by their resolved paths, worked out anew from the file system at each
 * comparison, and searches the stored projects that way.
 */
#include "projects/project_at_folder.hpp"

#include <system_error>

namespace quaverlin::projects {

namespace fs = std::filesystem;

fs::path resolve_project_folder(const fs::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return {};
  // A trailing separator leaves an empty filename: "/a/b/" becomes "/a/b", while the root "/"
  // stays whole.
  if (out.filename().empty() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

bool same_project_folder(const fs::path& a, const fs::path& b) {
  if (a.empty() || b.empty()) return false;
  if (a.native() == b.native()) return true;
  const fs::path resolved = resolve_project_folder(a);
  // Unresolvable folders all come back empty, so without the first test two unrelated ones would
  // be equal.
  return !resolved.empty() && resolved == resolve_project_folder(b);
}

Result<std::optional<db::Project>> find_project_at_folder(const db::Pool& pool, const fs::path& folder) {
  auto all = db::fetch_projects(pool);
  if (!all) return fail(all.error());
  if (folder.empty()) return std::optional<db::Project>{};
  const fs::path wanted = resolve_project_folder(folder);
  for (auto& project : *all) {
    const fs::path held(project.path);
    if (held.empty()) continue;
    // Comparing the stored text first lets a folder that cannot be resolved still match its own
    // spelling.
    if (held.native() == folder.native() || (!wanted.empty() && resolve_project_folder(held) == wanted)) {
      return std::optional<db::Project>(std::move(project));
    }
  }
  return std::optional<db::Project>{};
}

}  // namespace quaverlin::projects
