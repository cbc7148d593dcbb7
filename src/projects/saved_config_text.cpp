/*
 * The upgraded result, not `config` itself, is written as YAML, so the caller's object keeps its
 * form.
 */
#include "projects/saved_config_text.hpp"

#include "environment/branch_strategies.hpp"

namespace quaverlin::projects {

std::string project_config_text_for_saving(const project_config::ProjectConfig& config) {
  return project_config::write_project_config_yaml(environment::upgrade_legacy_git_config(config));
}

}  // namespace quaverlin::projects
