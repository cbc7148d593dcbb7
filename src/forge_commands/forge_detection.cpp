#include "forge_commands/forge_detection.hpp"

#include "db/projects.hpp"
#include "environment/repository.hpp"

namespace quaverlin::forge_commands {

std::optional<forge::ForgeInfo> detect_forge_from_repo_path(const std::filesystem::path& path) {
  std::optional<std::string> origin;
  {
    auto repo = environment::open_repository(path);
    if (!repo) return std::nullopt;
    origin = environment::get_origin_url(repo->get());
  }
  if (!origin) return std::nullopt;
  return forge::parse_forge_remote_url(*origin);
}

Result<std::optional<forge::ForgeInfo>> detect_project_forge(app::AppState& state, const std::string& project_id) {
  auto db = state.db().get();
  if (!db) return std::unexpected(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return std::unexpected(project.error());
  return detect_forge_from_repo_path(project->path);
}

}  // namespace quaverlin::forge_commands
