/*
 * Carries out review actions on a pull request through the project's forge client and tells
 * listeners when something changed. The commands share one path: resolve the client, check the
 * body where a comment is required, make the forge call, then emit the change event. Commands on
 * an existing thread also take that thread's lock before their first forge call and hold it until
 * they return, so steps on one thread do not mix. Errors travel back as the unexpected side of the
 * result. The registration at the end makes the functions callable by name.
 */
#include "review_commands/review_commands.hpp"

#include <variant>

#include "commands/command_row.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/issues.hpp"
#include "forge_commands/forge_resolution.hpp"
#include "forge/review_thread_locks.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::review_commands {
namespace {

using commands::arg;
using commands::command;

// The event carries only the project and the pull request number, so a listener has to fetch the
// new state itself. Call it after the forge has accepted the write; sent earlier, it could make a
// listener read the old state.
void announce(app::AppState& state, const std::string& project_id, std::int64_t pr_number) {
  events::emit_event(state.events(), events::names::pr_review_threads_changed,
                     events::payloads::PrReviewThreadsChangedPayload{project_id, pr_number});
}

// The project's forge client, resolved before anything else is looked at.
Result<forge::ForgeClient> client_for(app::AppState& state, const std::string& project_id) {
  auto resolved = forge_commands::resolve_forge_client(state, project_id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // The client is moved out of the local resolution, so the caller holds it by value after this
  // function ends.
  return std::move(resolved->client);
}

// Trimming serves the test alone: a body of three spaces counts as blank just like an empty one,
// while an accepted body is posted with its own spacing.
bool blank(const std::string& body) { return text::trim_white_space(body).empty(); }

// Waits until no other call works on the thread.
forge::ReviewThreadLocks::Guard hold(const std::string& project_id, std::int64_t pr_number,
                                     const std::string& thread_id) {
  // The caller must keep the guard in a named local, since a discarded one would release the lock
  // at once. Commands on the same thread meet on one lock because they build the key from the same
  // three values.
  return forge::review_thread_locks().lock(forge::review_thread_key(project_id, pr_number, thread_id));
}

}  // namespace

// Takes no thread lock, as the thread's id is known only once the forge has created it.
Result<forge::ReviewThread> create_review_comment(app::AppState& state, const std::string& project_id,
                                                  std::int64_t pr_number, const std::string& head_sha,
                                                  const forge::CreateReviewComment& comment) {
  auto client = client_for(state, project_id);
  if (!client) return std::unexpected(std::move(client.error()));
  auto thread = forge::forge_create_review_comment(*client, pr_number, head_sha, comment);
  if (!thread) return std::unexpected(std::move(thread.error()));
  if (!comment.is_issue && !std::holds_alternative<forge::BitbucketClient>(*client)) {
    // The remark exists either way; a refused resolve only leaves it open on
    // the forge, and it reads open here too.
    if (auto resolved = forge::forge_resolve_review_thread(*client, thread->id, pr_number); resolved) {
      // The thread was filled in before the resolve, so its state is brought up to date by hand,
      // and only when the resolve succeeded.
      thread->resolved = true;
      thread->derived_status = forge::ReviewThreadStatus::completed;
    }
  }
  // Reached after a refused resolve as well, because the new comment is on the forge by then.
  announce(state, project_id, pr_number);
  return thread;
}

Result<forge::ReviewComment> reply_to_thread(app::AppState& state, const std::string& project_id,
                                             std::int64_t pr_number, const forge::CreateReplyComment& reply) {
  auto client = client_for(state, project_id);
  if (!client) return std::unexpected(std::move(client.error()));
  // Locking comes after the client is resolved, so a call for a project without a usable forge
  // fails without waiting for the thread.
  const auto guard = hold(project_id, pr_number, reply.thread_id);
  auto posted = forge::forge_reply_to_review_thread(*client, pr_number, reply);
  if (!posted) return std::unexpected(std::move(posted.error()));
  announce(state, project_id, pr_number);
  return posted;
}

Result<forge::ReviewComment> edit_review_comment(app::AppState& state, const std::string& project_id,
                                                 std::int64_t pr_number, const forge::EditReviewComment& edit) {
  auto client = client_for(state, project_id);
  if (!client) return std::unexpected(std::move(client.error()));
  // The lock goes by thread, not by comment: edits of two comments in one thread wait for each
  // other, and for replies to it.
  const auto guard = hold(project_id, pr_number, edit.thread_id);
  auto edited = forge::forge_edit_review_comment(*client, pr_number, edit.thread_id, edit.comment_id, edit.body);
  if (!edited) return std::unexpected(std::move(edited.error()));
  announce(state, project_id, pr_number);
  return edited;
}

// Readiness is expressed only by the marker in the posted reply; the thread is neither resolved
// nor reopened here.
Result<forge::ReviewComment> mark_thread_ready(app::AppState& state, const std::string& project_id,
                                               std::int64_t pr_number, const std::string& thread_id,
                                               const std::string& body) {
  auto client = client_for(state, project_id);
  if (!client) return std::unexpected(std::move(client.error()));
  // Tests the body as the caller gave it, before the marker is added. With both an unresolvable
  // project and a blank body, the caller gets the project's error.
  if (blank(body)) return std::unexpected(AppError::invalid_operation("A comment is required when marking ready"));
  const auto guard = hold(project_id, pr_number, thread_id);
  auto posted = forge::forge_reply_to_review_thread(*client, pr_number, {thread_id, forge::with_ready_marker(body)});
  if (!posted) return std::unexpected(std::move(posted.error()));
  announce(state, project_id, pr_number);
  return posted;
}

Result<std::optional<SignOffOutcome>> sign_off_thread(app::AppState& state, const std::string& project_id,
                                                      std::int64_t pr_number, const std::string& thread_id,
                                                      const std::string& body) {
  auto client = client_for(state, project_id);
  if (!client) return std::unexpected(std::move(client.error()));
  if (blank(body)) return std::unexpected(AppError::invalid_operation("Sign-off comment is required"));
  const auto guard = hold(project_id, pr_number, thread_id);
  auto posted = forge::forge_reply_to_review_thread(*client, pr_number, {thread_id, forge::with_done_marker(body)});
  if (!posted) return std::unexpected(std::move(posted.error()));
  // Runs only once the reply is up, so a failed reply never leaves the thread resolved without its
  // sign-off comment.
  auto resolved = forge::forge_resolve_review_thread(*client, thread_id, pr_number);
  // Comes before the resolve's result is examined, since the reply has changed the thread either
  // way.
  announce(state, project_id, pr_number);
  if (!resolved) return std::optional<SignOffOutcome>(SignOffOutcome{true, false, resolved.error().display()});
  // An empty optional inside a successful result means both steps went through; it is not an
  // error.
  return std::optional<SignOffOutcome>();
}

Result<void> reject_thread(app::AppState& state, const std::string& project_id, std::int64_t pr_number,
                           const std::string& thread_id, const std::string& body) {
  auto client = client_for(state, project_id);
  if (!client) return std::unexpected(std::move(client.error()));
  if (blank(body)) return std::unexpected(AppError::invalid_operation("A comment is required when rejecting"));
  const auto guard = hold(project_id, pr_number, thread_id);
  // A reply under a thread that stays resolved would go unseen: nothing is
  // posted when it cannot be reopened (an open one needs no reopening).
  auto reopened = forge::forge_unresolve_review_thread(*client, thread_id, pr_number);
  if (!reopened) return std::unexpected(std::move(reopened.error()));
  // The body goes out without a marker, unlike in the ready and sign-off replies.
  auto posted = forge::forge_reply_to_review_thread(*client, pr_number, {thread_id, body});
  if (!posted) return std::unexpected(std::move(posted.error()));
  announce(state, project_id, pr_number);
  return {};
}

// A verdict concerns the whole pull request, so no thread lock is taken, yet it is announced with
// the same event as thread changes.
Result<void> approve_pull_request_review(app::AppState& state, const std::string& project_id,
                                         std::int64_t pr_number) {
  auto client = client_for(state, project_id);
  if (!client) return std::unexpected(std::move(client.error()));
  auto approved = forge::forge_approve_pull_request(*client, pr_number);
  if (!approved) return std::unexpected(std::move(approved.error()));
  announce(state, project_id, pr_number);
  return {};
}

Result<void> request_changes_review(app::AppState& state, const std::string& project_id, std::int64_t pr_number,
                                    const std::string& body) {
  auto client = client_for(state, project_id);
  if (!client) return std::unexpected(std::move(client.error()));
  // The body is handed on unchecked, so an empty one reaches the forge call.
  auto requested = forge::forge_request_changes(*client, pr_number, body);
  if (!requested) return std::unexpected(std::move(requested.error()));
  announce(state, project_id, pr_number);
  return {};
}

// Callers use these name strings, so renaming one breaks them. The arguments follow the order of
// the function's parameters after the application state, which is not listed.
void register_review_commands(commands::CommandTable& t) {
  t.add(command("create_review_comment", &create_review_comment, arg<std::string>("project_id"),
                arg<std::int64_t>("pr_number"), arg<std::string>("head_sha"),
                arg<forge::CreateReviewComment>("comment")));
  t.add(command("reply_to_thread", &reply_to_thread, arg<std::string>("project_id"), arg<std::int64_t>("pr_number"),
                arg<forge::CreateReplyComment>("reply")));
  t.add(command("edit_review_comment", &edit_review_comment, arg<std::string>("project_id"),
                arg<std::int64_t>("pr_number"), arg<forge::EditReviewComment>("edit")));
  t.add(command("mark_thread_ready", &mark_thread_ready, arg<std::string>("project_id"),
                arg<std::int64_t>("pr_number"), arg<std::string>("thread_id"), arg<std::string>("body")));
  t.add(command("sign_off_thread", &sign_off_thread, arg<std::string>("project_id"), arg<std::int64_t>("pr_number"),
                arg<std::string>("thread_id"), arg<std::string>("body")));
  t.add(command("reject_thread", &reject_thread, arg<std::string>("project_id"), arg<std::int64_t>("pr_number"),
                arg<std::string>("thread_id"), arg<std::string>("body")));
  t.add(command("approve_pull_request_review", &approve_pull_request_review, arg<std::string>("project_id"),
                arg<std::int64_t>("pr_number")));
  t.add(command("request_changes_review", &request_changes_review, arg<std::string>("project_id"),
                arg<std::int64_t>("pr_number"), arg<std::string>("body")));
}

}  // namespace quaverlin::review_commands
