/*
 * Builds the default settings record and converts records from and to YAML, guided by the field
 * descriptions in the headers.
 */
#include "settings/app_config.hpp"

namespace quaverlin::settings {

AppConfig default_app_config() {
  AppConfig config;
  // Same value as the member initialisers already give.
  config.appearance = default_appearance_config();
  config.keybindings = default_keybindings_config();
  config.repositories.clone_directory = default_clone_directory();
  return config;
}

std::expected<AppConfig, records::ReadError> decode_app_config(std::string_view yaml_text) {
  return records::from_yaml<AppConfig>(yaml_text);
}

std::string write_app_config_yaml(const AppConfig& config) { return records::to_yaml(config); }

}  // namespace quaverlin::settings
