#pragma once
// Payloads of the project events: deletion, grouping, configuration changes,
// fetch and configuration-sync status, fetches, clones and imports. The
// events that carry a whole project or project group send the stored row
// record itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/projects.hpp"
#include "records/record.hpp"

namespace quaverlin::events::payloads {

// "projects:deleted".
struct ProjectDeletedPayload {
  std::string id;
};
constexpr auto describe(records::tag<ProjectDeletedPayload>) {
  using R = ProjectDeletedPayload;
  return records::record<R>("ProjectDeletedPayload", records::field("id", &R::id));
}

// "projects:group_changed"; `group_id` null: the project is in no group.
struct ProjectGroupChangedPayload {
  std::string project_id;
  std::optional<std::string> group_id;
};
constexpr auto describe(records::tag<ProjectGroupChangedPayload>) {
  using R = ProjectGroupChangedPayload;
  return records::record<R>("ProjectGroupChangedPayload", records::field("project_id", &R::project_id),
                            records::field("group_id", &R::group_id));
}

// "project:config_updated"; `project` is left out when the project row could
// not be read again.
struct ProjectConfigUpdatedPayload {
  std::string project_id;
  std::optional<db::Project> project;
};
constexpr auto describe(records::tag<ProjectConfigUpdatedPayload>) {
  using R = ProjectConfigUpdatedPayload;
  return records::record<R>("ProjectConfigUpdatedPayload", records::field("project_id", &R::project_id),
                            records::field("project", &R::project).skip_if_none());
}

// "project_groups:deleted": the group's former members, read back after they
// were ungrouped, in name order.
struct ProjectGroupDeletedPayload {
  std::string id;
  std::vector<db::Project> projects;
};
constexpr auto describe(records::tag<ProjectGroupDeletedPayload>) {
  using R = ProjectGroupDeletedPayload;
  return records::record<R>("ProjectGroupDeletedPayload", records::field("id", &R::id),
                            records::field("projects", &R::projects));
}

// "substrate:project_fetch_status"; `error` null once a fetch succeeds again.
struct ProjectFetchStatusPayload {
  std::string project_id;
  std::optional<std::string> error;
};
constexpr auto describe(records::tag<ProjectFetchStatusPayload>) {
  using R = ProjectFetchStatusPayload;
  return records::record<R>("ProjectFetchStatusPayload", records::field("projectId", &R::project_id),
                            records::field("error", &R::error));
}

// "config:sync_failed".
struct ConfigSyncFailedPayload {
  std::string project_id;
  std::string project_name;
  std::string error;
  bool reverted = false;
};
constexpr auto describe(records::tag<ConfigSyncFailedPayload>) {
  using R = ConfigSyncFailedPayload;
  return records::record<R>("ConfigSyncFailedPayload", records::field("project_id", &R::project_id),
                            records::field("project_name", &R::project_name), records::field("error", &R::error),
                            records::field("reverted", &R::reverted));
}

// "git:fetch_complete": the projects of a background fetch pass, or the
// session whose pull or push finished. Each key is left out when absent, so
// a payload with neither is the empty object.
struct GitFetchCompletePayload {
  std::optional<std::vector<std::string>> project_ids;
  std::optional<std::string> session_id;
};
constexpr auto describe(records::tag<GitFetchCompletePayload>) {
  using R = GitFetchCompletePayload;
  return records::record<R>("GitFetchCompletePayload", records::field("projectIds", &R::project_ids).skip_if_none(),
                            records::field("sessionId", &R::session_id).skip_if_none());
}

// "clone:progress": stage "cloning" (0), "downloading" (share of objects
// received), "complete" (100).
struct CloneProgressPayload {
  std::string stage;
  std::optional<std::uint32_t> percent;
};
constexpr auto describe(records::tag<CloneProgressPayload>) {
  using R = CloneProgressPayload;
  return records::record<R>("CloneProgressPayload", records::field("stage", &R::stage),
                            records::field("percent", &R::percent));
}

// "import:progress".
struct ImportProgressPayload {
  std::string stage;
};
constexpr auto describe(records::tag<ImportProgressPayload>) {
  using R = ImportProgressPayload;
  return records::record<R>("ImportProgressPayload", records::field("stage", &R::stage));
}

}  // namespace quaverlin::events::payloads
