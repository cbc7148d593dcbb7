#pragma once
// Named groups that sort projects for display; a project is in at most one.
// Every change is announced so that each window and web-remote client
// updates its project list.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "db/project_tables.hpp"
#include "db/projects.hpp"
#include "error/app_error.hpp"

namespace quaverlin::projects {

Result<std::vector<db::ProjectGroup>> list_project_groups(app::AppState& state);
// The new group goes after the others (largest sort order plus one).
Result<db::ProjectGroup> create_project_group(app::AppState& state, const std::string& name);
// Absent values keep the stored ones; not_found "Project group not found: {}".
Result<db::ProjectGroup> update_project_group(app::AppState& state, const std::string& id,
                                              const std::optional<std::string>& name,
                                              std::optional<std::int32_t> sort_order);
// The ids of the projects that belong to the group.
[[nodiscard]] std::set<std::string> collect_group_project_ids(std::vector<db::Project> projects,
                                                              std::string_view group_id);
// Its members become ungrouped first.
Result<void> delete_project_group(app::AppState& state, const std::string& id);
// No group ungroups the project.
Result<void> set_project_group(app::AppState& state, const std::string& project_id,
                               const std::optional<std::string>& group_id);

}  // namespace quaverlin::projects
