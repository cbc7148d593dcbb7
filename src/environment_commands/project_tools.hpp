#pragma once
// Which version managers installed here a project configures, for the
// project's settings.

#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::environment_commands {

// One installed manager as the front end sees it.
struct DetectedManagerInfo {
  std::string manager;  // "Mise", "Direnv", ...
  std::string executable_path;
  bool has_project_config = false;
  bool requires_trust = false;
  friend bool operator==(const DetectedManagerInfo&, const DetectedManagerInfo&) = default;
};

constexpr auto describe(records::tag<DetectedManagerInfo>) {
  using R = DetectedManagerInfo;
  return records::record<R>("DetectedManager", records::field("manager", &R::manager),
                            records::field("executable_path", &R::executable_path),
                            records::field("has_project_config", &R::has_project_config),
                            records::field("requires_trust", &R::requires_trust));
}

// From the project's working folder, or for a bare repository from the
// files at the top of its HEAD tree.
Result<std::vector<DetectedManagerInfo>> detect_project_tools(app::AppState& state, const std::string& project_id);

}  // namespace quaverlin::environment_commands
