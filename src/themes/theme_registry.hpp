#pragma once
// Reading colour theme extensions from a registry that speaks the Open VSX
// API: search, one extension's detail with its contributed themes, and its
// README. The registry is the one `registry_url` names when given, else the
// settings' appearance.theme_registry_url (the public one when that is empty).

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "config_records/theme_registry.hpp"
#include "error/app_error.hpp"

namespace quaverlin::themes {

Result<std::vector<config_records::RegistryThemeResult>> search_registry_themes(
    app::AppState& state, std::string query, std::optional<std::string> registry_url);
Result<config_records::ExtensionDetail> get_extension_detail(app::AppState& state, std::string namespace_,
                                                             std::string name,
                                                             std::optional<std::string> registry_url);
Result<std::string> fetch_extension_readme(app::AppState& state, std::string readme_url);

}  // namespace quaverlin::themes
