#pragma once
// A project's configuration built from its database form (the rows of
// `project_commands` and `project_copy_patterns` and its `web_app` flag),
// for projects that have no configuration file yet.

#include <string_view>

#include "db/handle.hpp"
#include "db/project_tables.hpp"
#include "error/app_error.hpp"
#include "project_config/project_config.hpp"

namespace quaverlin::db {

// A stored command as the configuration holds it; the row's id, project and
// times are dropped.
[[nodiscard]] project_config::ProjectConfigCommand project_command_row_to_command(ProjectCommandRow row);

// Version 1, the project's web-app flag, its commands by name and its copy
// patterns by pattern (".env" stored first when it has none); no git or
// issue-tracker section and no MCP servers. not_found "Project not found:
// <id>" for an unknown project, which then gets no pattern either.
Result<project_config::ProjectConfig> build_project_config_from_db(const DbHandle& db, std::string_view project_id);

}  // namespace quaverlin::db
