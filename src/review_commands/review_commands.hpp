#pragma once
// The review commands of a pull request, for the desktop front end and the
// web remote alike: a new line comment, a reply, an edit, the thread's
// sign-off, ready mark and rejection, and the verdicts approve and request
// changes. Each resolves the project's forge first; each success announces
// "pr:review_threads_changed" {projectId, prNumber}, and no failure does (a
// sign-off whose reply went up announces it, even when its resolve fails).
//
// The commands on one review thread run one after the other (see
// forge/review_thread_locks.hpp): a sign-off and a rejection never interleave.

#include <cstdint>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "error/app_error.hpp"
#include "forge/forge_records.hpp"
#include "forge/review_writes.hpp"
#include "records/record.hpp"

namespace quaverlin::review_commands {

// A remark (`is_issue` false) is resolved at once on GitHub and GitLab and
// comes back completed even when that resolving failed; a Bitbucket thread
// and an issue come back open with no derived status.
Result<forge::ReviewThread> create_review_comment(app::AppState& state, const std::string& project_id,
                                                  std::int64_t pr_number, const std::string& head_sha,
                                                  const forge::CreateReviewComment& comment);
Result<forge::ReviewComment> reply_to_thread(app::AppState& state, const std::string& project_id,
                                             std::int64_t pr_number, const forge::CreateReplyComment& reply);
Result<forge::ReviewComment> edit_review_comment(app::AppState& state, const std::string& project_id,
                                                 std::int64_t pr_number, const forge::EditReviewComment& edit);

// A blank body fails with "A comment is required when marking ready",
// "Sign-off comment is required" or "A comment is required when rejecting".
Result<forge::ReviewComment> mark_thread_ready(app::AppState& state, const std::string& project_id,
                                               std::int64_t pr_number, const std::string& thread_id,
                                               const std::string& body);
// A sign-off whose reply was posted but whose thread was not resolved.
struct SignOffOutcome {
  bool replied = true;
  bool resolved = false;
  std::string error;
};
constexpr auto describe(records::tag<SignOffOutcome>) {
  using R = SignOffOutcome;
  return records::record<R>("SignOffOutcome", records::field("replied", &R::replied),
                            records::field("resolved", &R::resolved), records::field("error", &R::error));
}

// Replies with the done marker, then resolves: nothing (null) when both went
// through. A failed resolve leaves the reply, which is announced, and answers
// the outcome naming the resolve's error: a caller that took it for a failure
// would post the reply again.
Result<std::optional<SignOffOutcome>> sign_off_thread(app::AppState& state, const std::string& project_id,
                                                      std::int64_t pr_number, const std::string& thread_id,
                                                      const std::string& body);
// Reopens, then replies with the body alone; a failed reopening is the
// answer, and no reply is posted then.
Result<void> reject_thread(app::AppState& state, const std::string& project_id, std::int64_t pr_number,
                           const std::string& thread_id, const std::string& body);

Result<void> approve_pull_request_review(app::AppState& state, const std::string& project_id,
                                         std::int64_t pr_number);
Result<void> request_changes_review(app::AppState& state, const std::string& project_id, std::int64_t pr_number,
                                    const std::string& body);

void register_review_commands(commands::CommandTable& table);

}  // namespace quaverlin::review_commands
