#include "projects/shared_folder.hpp"

#include <filesystem>
#include <string>

#include "logging/logger.hpp"
#include "paths/path_inside.hpp"
#include "projects/initial_commit.hpp"
#include "projects/project_at_folder.hpp"
#include "projects/project_folder.hpp"
#include "text/utf8.hpp"

namespace quaverlin::projects {

namespace fs = std::filesystem;

Result<std::optional<db::Project>> project_sharing_folder(const db::Pool& pool, const db::Project& project) {
  const fs::path folder = resolve_project_folder(project.path);
  auto all = db::fetch_projects(pool);
  if (!all) return fail(all.error());
  for (auto& other : *all) {
    if (other.id == project.id) continue;
    if (other.path == project.path) return std::optional<db::Project>(std::move(other));
    const fs::path held = resolve_project_folder(other.path);
    // A row naming "/" or a folder above the home folder holds every
    // folder: no project lies there.
    if (folder.empty() || held.empty() || !may_be_project_folder(held)) continue;
    // Removing a folder that holds another's is refused on its own (its
    // archive would lie inside it, or the folder checks of every
    // registration keep such rows out).
    if (paths::is_within(folder, held)) {
      return std::optional<db::Project>(std::move(other));
    }
  }
  return std::optional<db::Project>{};
}

bool folder_is_own(const db::Pool& pool, const db::Project& project) {
  auto sharing = project_sharing_folder(pool, project);
  if (sharing && !*sharing) return true;
  const auto log = logging::logger(kProjectLogTarget);
  if (!sharing) {
    log->warn("The folder {} of the project '{}' is kept: the other projects' folders could not be read ({})",
              text::lossy_utf8(project.path), text::lossy_utf8(project.name), sharing.error().display());
    return false;
  }
  const db::Project& other = **sharing;
  log->warn("The folder {} of the project '{}' is also that of the project '{}' ({}): it is kept, and only the "
            "project is deleted; delete that project with its files to remove it",
            text::lossy_utf8(project.path), text::lossy_utf8(project.name), text::lossy_utf8(other.name),
            text::lossy_utf8(other.path));
  return false;
}

}  // namespace quaverlin::projects
