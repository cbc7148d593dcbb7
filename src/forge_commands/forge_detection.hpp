#pragma once
// The forge identity of a folder or of a project, read from its
// repository's origin: nothing for a folder that is no repository, has no
// origin, or whose origin is no forge address.

#include <filesystem>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "forge/remote_url.hpp"

namespace quaverlin::forge_commands {

[[nodiscard]] std::optional<forge::ForgeInfo> detect_forge_from_repo_path(const std::filesystem::path& path);

// "Project not found: <id>" for an unknown project.
Result<std::optional<forge::ForgeInfo>> detect_project_forge(app::AppState& state, const std::string& project_id);

}  // namespace quaverlin::forge_commands
