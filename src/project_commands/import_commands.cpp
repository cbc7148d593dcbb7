/*
 * Adds two rows to the command table, each a thin lambda that hands the application state and its
 * one argument to a function in projects and returns that function's result unchanged.
 */
#include "project_commands/import_commands.hpp"

#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "projects/analyze_folder.hpp"
#include "projects/import_folder.hpp"

namespace quaverlin::project_commands {

void register_import_commands(commands::CommandTable& t) {
  using commands::arg;
  using commands::command;
  t.add(command("import_project", [](app::AppState& s, projects::ImportProjectRequest request) {
    return projects::import_folder(s, request);
  }, arg<projects::ImportProjectRequest>("request")));
  t.add(command("analyze_folder", [](app::AppState& s, std::string path) {
    return projects::analyze_folder(s, path);
  }, arg<std::string>("path")));
}

}  // namespace quaverlin::project_commands
