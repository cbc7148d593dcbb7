#pragma once
// One edit of a project's configuration on its configuration branch, made
// on the document the branch holds (a missing or older local branch first
// takes origin's copy) and committed in the same turn of the branch, so that
// neither the defaults nor an older document replaces the team's. Origin's
// document taken in so is another device's configuration come here: its
// effects are owed (owe_origin_config_effects, config_sync_job.hpp).
#include <filesystem>
#include <functional>
#include <string_view>

#include "error/app_error.hpp"
#include "project_config/project_config.hpp"

namespace quaverlin::projects {

Result<void> edit_branch_config(const std::filesystem::path& project, std::string_view message,
                                const std::function<void(project_config::ProjectConfig&)>& edit);

}  // namespace quaverlin::projects
