#pragma once
// Two replies of the issue commands: the outcome of an update (the issue as
// updated, or as it stands when it changed since the caller read it), and a
// project's status groups with the user's stored choice among them.

#include <optional>
#include <string>
#include <vector>

#include "project_config/issue_tracker_config.hpp"
#include "records/record.hpp"
#include "trackers/issue_records.hpp"

namespace quaverlin::trackers {

// {"type": "success", "detail": ...} or {"type": "conflict", "latest": ...}.
struct UpdateIssueResult {
  enum class Outcome { success, conflict };
  Outcome outcome = Outcome::success;
  IssueDetail issue;
};
records::Status read_update_issue_result(records::Decoder& d, UpdateIssueResult& out);
json::Value write_update_issue_result(const UpdateIssueResult& result);
constexpr auto describe(records::tag<UpdateIssueResult>) {
  return records::custom_type<UpdateIssueResult>(read_update_issue_result, write_update_issue_result);
}

struct IssueStatusGroupsResponse {
  std::vector<project_config::IssueStatusGroup> groups;
  std::optional<std::string> selected_group;
  // Whether the settings hold an entry for the project, even a null one.
  bool has_selected_group_preference = false;
};
constexpr auto describe(records::tag<IssueStatusGroupsResponse>) {
  using R = IssueStatusGroupsResponse;
  return records::record<R>("IssueStatusGroupsResponse", records::field("groups", &R::groups),
                            records::field("selected_group", &R::selected_group),
                            records::field("has_selected_group_preference", &R::has_selected_group_preference));
}

}  // namespace quaverlin::trackers
