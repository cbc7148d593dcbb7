#pragma once
// The forge identity of a folder or of a project, read from its
// repository's origin: nothing for a folder that is no repository, has no
// origin, or whose origin is no forge address.
//
// The forge is the one pull requests, issues and the wiki talk to
// (projects::origin_forge_type): the configuration's git.forge_type, else
// the host's name, else the accounts saved for the host. So a company forge
// whose host name says nothing is told the same way everywhere.

#include <filesystem>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "forge/remote_url.hpp"

namespace quaverlin::forge_commands {

// A folder has no saved accounts of its own: its configuration or its
// origin's host name tells.
[[nodiscard]] std::optional<forge::ForgeInfo> detect_forge_from_repo_path(const std::filesystem::path& path);

// "Project not found: <id>" for an unknown project.
Result<std::optional<forge::ForgeInfo>> detect_project_forge(app::AppState& state, const std::string& project_id);

}  // namespace quaverlin::forge_commands
