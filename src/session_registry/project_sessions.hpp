#pragma once
// Picking a project's sessions out of the registry's list.

#include <string>
#include <string_view>
#include <vector>

#include "db/sessions.hpp"

namespace quaverlin::session_registry {

// The ids of the sessions of `project_id`, in list order.
[[nodiscard]] std::vector<std::string> collect_project_session_ids(std::vector<db::SessionRecord> sessions,
                                                                   std::string_view project_id);

}  // namespace quaverlin::session_registry
