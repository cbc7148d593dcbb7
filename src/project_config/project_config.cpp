#include "project_config/project_config.hpp"

namespace quaverlin::project_config {

ProjectConfig make_default_project_config() {
  ProjectConfig config;
  config.copy_patterns.push_back({".env", false});
  return config;
}

std::expected<ProjectConfig, records::ReadError> decode_project_config(std::string_view yaml_text) {
  return records::from_yaml<ProjectConfig>(yaml_text, records::yaml::record_document_limits(kMaxProjectConfigBytes));
}

std::string write_project_config_yaml(const ProjectConfig& config) { return records::to_yaml(config); }

std::string write_project_config_json(const ProjectConfig& config) { return records::to_json(config); }

}  // namespace quaverlin::project_config
