/*
 * Works out which copy patterns a written configuration no longer lists, has their stored files
 * removed, then has the watcher renewed.
 */
#include "projects/config_followers.hpp"

#include "projects/copy_pattern_files.hpp"
#include "projects/file_sync_manager.hpp"

namespace quaverlin::projects {

void follow_written_config(app::AppState& state, const std::string& project_id, const std::string& project_folder,
                           const std::set<std::string, std::less<>>& before,
                           const project_config::ProjectConfig& written) {
  std::set<std::string, std::less<>> dropped = before;
  // With a and b before and b and c written, only a stays in the set.
  for (const auto& pattern : written.copy_patterns) dropped.erase(pattern.pattern);
  remove_dropped_copy_patterns(state, project_id, dropped);
  rewatch_project_if_watched(state, project_id, project_folder);
}

}  // namespace quaverlin::projects
