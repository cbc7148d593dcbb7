/*
 * Assembles a project's configuration from successive database reads, ending at the first failure,
 * and hands it to the caller without writing a configuration file.
 */
#include "db/project_config_from_rows.hpp"

#include "db/project_tables.hpp"
#include "db/projects.hpp"
#include "logging/logger.hpp"

namespace quaverlin::db {

project_config::ProjectConfigCommand project_command_row_to_command(ProjectCommandRow row) {
  return {std::move(row.name), std::move(row.command), std::move(row.command_type), row.shared};
}

Result<project_config::ProjectConfig> build_project_config_from_db(const DbHandle& db, std::string_view project_id) {
  // Comes first because it rejects an unknown project before a default pattern could be stored for
  // it.
  auto project = fetch_project(*db.pool, project_id);
  if (!project) return fail(project.error());
  auto commands = fetch_project_commands(*db.pool, project_id);
  if (!commands) return fail(commands.error());
  // Must run before the patterns are read, so that a default stored just now is in the list.
  if (auto ensured = ensure_default_copy_pattern(db, project_id); !ensured) return fail(ensured.error());
  auto patterns = fetch_project_copy_patterns(*db.pool, project_id);
  if (!patterns) return fail(patterns.error());

  project_config::ProjectConfig config;
  config.version = 1;
  config.web_app = project->web_app;
  // The rows are moved from and must not be read after this loop.
  for (ProjectCommandRow& row : *commands) config.commands.push_back(project_command_row_to_command(std::move(row)));
  for (const ProjectCopyPatternRow& row : *patterns) config.copy_patterns.push_back({row.pattern, row.is_directory});
  logging::logger("quaverlin_lib::project_config")
      ->info("Migrated project config from DB for project {}", project_id);
  return config;
}

}  // namespace quaverlin::db
