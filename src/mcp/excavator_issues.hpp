#pragma once
// The excavator's side of the project's tracker: the open issues that read
// as bugs (known at a run's start, so agents do not report them again), and
// found bugs turned into new issues.

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "mcp/excavator.hpp"
#include "records/record.hpp"
#include "trackers/issue_inputs.hpp"
#include "trackers/issue_records.hpp"

namespace quaverlin::mcp {

struct PromoteBugResult {
  std::string bug_id;
  std::optional<std::string> issue_url;
  bool success = false;
  std::optional<std::string> error;
  friend bool operator==(const PromoteBugResult&, const PromoteBugResult&) = default;
};
constexpr auto describe(records::tag<PromoteBugResult>) {
  using R = PromoteBugResult;
  return records::record<R>("PromoteBugResult", records::field("bug_id", &R::bug_id),
                            records::field("issue_url", &R::issue_url), records::field("success", &R::success),
                            records::field("error", &R::error));
}

// A label holding "bug", or else a title holding "bug", "defect" or
// "regression", in any case; in list order.
[[nodiscard]] std::vector<KnownIssue> collect_bug_like_issues(std::vector<trackers::IssueInfo> issues);

// The open bug-like issues of the project's tracker; none when it cannot be
// reached or listed.
[[nodiscard]] std::vector<KnownIssue> load_known_issues(app::AppState& state, const std::string& project_id);

// The fields a new bug issue gets on this tracker, from its create form.
[[nodiscard]] trackers::FieldValues default_bug_issue_fields(trackers::IssueTrackerKind kind,
                                                             const trackers::FormSchema& form);

// The issue's Markdown body: file and lines, severity, description, a footer.
[[nodiscard]] std::string bug_issue_body(const ExcavatorBug& bug);

// Creates one issue per chosen bug of the session, in the session's order,
// announcing each with "excavator:promote_progress" (and each issue made with
// "issues:changed"). A bug is made one issue: the issue is kept on the bug,
// and a bug that has one answers it without the tracker. Fails when the
// session is not one of the project's (as excavator_start), or when the
// tracker cannot be connected for a bug that has no issue yet.
Result<std::vector<PromoteBugResult>> excavator_promote_bugs(app::AppState& state, const std::string& session_id,
                                                             const std::string& project_id,
                                                             const std::vector<std::string>& bug_ids);

}  // namespace quaverlin::mcp
