/*
 * Declares plain structs, each paired with a constexpr describe overload that ties its members to
 * JSON keys. An emitted struct passes through payload_json, which falls to records::to_json for
 * such types, and the key order in the text follows the order of the field calls. The keys are
 * camelCase while the members are snake_case, so renaming a member leaves the JSON alone, but
 * changing a quoted key changes what listeners receive.
 */
#pragma once
// Payloads of the issue and review events.

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace quaverlin::events::payloads {

// "issues:changed".
struct IssuesChangedPayload {
  std::string project_id;
  std::optional<std::string> issue_id;
};
constexpr auto describe(records::tag<IssuesChangedPayload>) {
  using R = IssuesChangedPayload;
  // Without skip_if_none, an absent issue_id still appears, as "issueId": null.
  return records::record<R>("IssuesChangedPayload", records::field("projectId", &R::project_id),
                            records::field("issueId", &R::issue_id));
}

// "issues:status_groups_changed".
struct StatusGroupsChangedPayload {
  std::string project_id;
};
constexpr auto describe(records::tag<StatusGroupsChangedPayload>) {
  using R = StatusGroupsChangedPayload;
  return records::record<R>("StatusGroupsChangedPayload", records::field("projectId", &R::project_id));
}

// "issues:auto_update_failed": the assignment or the status change that a
// session's start asks of its issue did not happen; `message` says why.
struct IssueAutoUpdateFailedPayload {
  std::string project_id;
  std::string issue_id;
  std::string message;
};
constexpr auto describe(records::tag<IssueAutoUpdateFailedPayload>) {
  using R = IssueAutoUpdateFailedPayload;
  return records::record<R>("IssueAutoUpdateFailedPayload", records::field("projectId", &R::project_id),
                            records::field("issueId", &R::issue_id), records::field("message", &R::message));
}

// "pr:review_threads_changed".
struct PrReviewThreadsChangedPayload {
  std::string project_id;
  // The initializer keeps a default-constructed payload from holding an indeterminate number.
  std::int64_t pr_number = 0;
};
constexpr auto describe(records::tag<PrReviewThreadsChangedPayload>) {
  using R = PrReviewThreadsChangedPayload;
  return records::record<R>("PrReviewThreadsChangedPayload", records::field("projectId", &R::project_id),
                            records::field("prNumber", &R::pr_number));
}

}  // namespace quaverlin::events::payloads
