#include "mcp/pr_review_tools.hpp"

#include <variant>

#include <fmt/format.h>

#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/issues.hpp"
#include "forge/pull_requests.hpp"
#include "forge/review_threads.hpp"
#include "forge/review_writes.hpp"
#include "logging/logger.hpp"
#include "mcp/check_tools.hpp"
#include "mcp/review_connection.hpp"
#include "mcp/review_tool_params.hpp"
#include "mcp/tool_params.hpp"
#include "forge/review_thread_locks.hpp"

namespace quaverlin::mcp {
namespace {

auto review_log() { return logging::logger("quaverlin_lib::mcp::pr_review_tools"); }

void emit_threads_changed(const ToolCall& call, const ReviewToolContext& forge) {
  events::emit_event(call.state.events(), events::names::pr_review_threads_changed,
                     events::payloads::PrReviewThreadsChangedPayload{forge.project_id, forge.pr_number});
}

// The thread's state as the workflow names it: "open", "ready" or
// "completed"; a thread the forge does not list is open.
std::string thread_state(const std::vector<forge::ReviewThread>& threads, std::string_view thread_id) {
  for (const auto& thread : threads) {
    if (thread.id != thread_id) continue;
    switch (thread.derived_status.value_or(forge::ReviewThreadStatus::open)) {
      case forge::ReviewThreadStatus::ready_for_review:
        return "ready";
      case forge::ReviewThreadStatus::completed:
        return "completed";
      case forge::ReviewThreadStatus::open:
        break;
    }
    return "open";
  }
  return "open";
}

bool allowed_move(std::string_view from, std::string_view to) {
  return (from == "open" && to == "ready") || (from == "ready" && to == "open") ||
         (from == "ready" && to == "approved");
}

// The writes on one thread wait for each other, the review commands' own
// included: the state a move is checked against must not change before the
// move is made.
forge::ReviewThreadLocks::Guard lock_thread(const ReviewToolContext& context, const std::string& thread_id) {
  return forge::review_thread_locks().lock(forge::review_thread_key(context.project_id, context.pr_number, thread_id));
}

// A reply the forge took or refused, and the word for what it did.
struct Posted {
  Result<forge::ReviewComment> reply;
  std::string outcome;
};

// A status move on the thread, checked against the thread's state on the
// forge; the tool's failure answer when the move is not allowed or a step
// before the reply fails.
std::expected<Posted, JsonRpcResponse> move_thread(const ToolCall& call, const ReviewToolContext& forge,
                                                   const std::string& thread_id, const std::string& status,
                                                   const std::string& body) {
  const auto& client = forge.client;
  const auto number = forge.pr_number;
  auto detail = forge::forge_get_pull_request_detail(client, number);
  if (!detail) return std::unexpected(call.failure("Failed to fetch PR detail: " + detail.error().display()));
  auto threads = forge::forge_list_review_threads(client, number);
  if (!threads) return std::unexpected(call.failure("Failed to fetch thread status: " + threads.error().display()));
  for (auto& thread : *threads) forge::detect_thread_marker_state(thread, detail->author);
  const auto current = thread_state(*threads, thread_id);
  if (!allowed_move(current, status)) {
    return std::unexpected(
        call.failure("Invalid transition: " + current + " \xE2\x86\x92 " + status +
                     ". Allowed: open \xE2\x86\x92 ready, ready \xE2\x86\x92 open, ready \xE2\x86\x92 approved"));
  }
  if (status == "ready") {
    return Posted{forge::forge_reply_to_review_thread(client, number, {thread_id, forge::with_ready_marker(body)}),
                  "marked as ready for review"};
  }
  if (status == "approved") {
    auto reply = forge::post_review_thread_reply(client, {thread_id, forge::with_done_marker(body)}, number);
    if (reply) {
      if (auto resolved = forge::forge_resolve_review_thread(client, thread_id, number); !resolved) {
        return std::unexpected(
            call.failure("Reply posted but failed to resolve thread: " + resolved.error().display()));
      }
    }
    return Posted{std::move(reply), "approved and resolved"};
  }
  // Sent back under a thread that stays resolved, the reply would go unseen.
  if (auto reopened = forge::forge_unresolve_review_thread(client, thread_id, number); !reopened) {
    return std::unexpected(call.failure("Failed to reopen thread: " + reopened.error().display()));
  }
  return Posted{forge::forge_reply_to_review_thread(client, number, {thread_id, body}), "rejected and reopened"};
}

}  // namespace

JsonRpcResponse edit_pr_comment(const ToolCall& call) {
  auto params = read_tool_params<EditPrCommentParams>(call, "Missing parameters");
  if (!params) return params.error();
  auto forge = connect_session_forge(call, params->directory);
  if (!forge) return std::move(forge.error());
  const auto guard = lock_thread(*forge, params->thread_id);
  auto edited = forge::forge_edit_review_comment(forge->client, forge->pr_number, params->thread_id,
                                                 params->comment_id, params->body);
  if (!edited) return call.failure("Failed to edit comment: " + edited.error().display());
  emit_threads_changed(call, *forge);
  review_log()->info("MCP: edit_pr_comment thread={} comment={} for PR #{}", params->thread_id, params->comment_id,
                     forge->pr_number);
  return call.text("Comment " + params->comment_id + " updated in thread " + params->thread_id);
}

JsonRpcResponse reply_to_pr_thread(const ToolCall& call) {
  auto params = read_tool_params<ReplyToThreadParams>(call, "Missing parameters");
  if (!params) return params.error();
  const auto& status = params->status;
  if (status && *status != "ready" && *status != "open" && *status != "approved") {
    return call.failure("Invalid status '" + *status + "'. Allowed values: ready, open, approved");
  }
  if (status && trim_unicode_space(params->body).empty()) {
    return call.failure("A comment is required when changing thread status");
  }
  auto forge = connect_session_forge(call, params->directory);
  if (!forge) return std::move(forge.error());
  const auto guard = lock_thread(*forge, params->thread_id);
  auto posted = status ? move_thread(call, *forge, params->thread_id, *status, params->body)
                       : Posted{forge::post_review_thread_reply(forge->client, {params->thread_id, params->body},
                                                                forge->pr_number),
                                "reply posted"};
  if (!posted) return std::move(posted.error());
  const auto& [reply, outcome] = *posted;
  if (!reply) return call.failure("Failed to reply to thread: " + reply.error().display());
  emit_threads_changed(call, *forge);
  review_log()->info("MCP: reply_to_pr_thread {} ({}) for PR #{}", params->thread_id, outcome, forge->pr_number);
  return call.text("Thread " + params->thread_id + " " + outcome);
}

JsonRpcResponse create_pr_comment(const ToolCall& call) {
  auto params = read_tool_params<CreatePrCommentParams>(call, "Missing parameters");
  if (!params) return params.error();
  auto forge = connect_session_forge(call, params->directory);
  if (!forge) return std::move(forge.error());
  auto detail = forge::forge_get_pull_request_detail(forge->client, forge->pr_number);
  if (!detail) return call.failure("Failed to fetch PR details: " + detail.error().display());
  // The agent's line numbers are those of the files in its checkout: the
  // comment goes on that commit, which the forge carries forward, and not on
  // a head that moved on since, where the same number is another line.
  const auto checkout = session_head_sha(call.state, SessionRef{forge->session_id, forge->project_id});
  if (!checkout) return call.failure("Could not determine the commit of your checkout.");
  auto placeable = forge::forge_comment_can_anchor_at(forge->client, forge->pr_number, detail->head_sha, *checkout);
  if (!placeable) return call.failure("Failed to read the pull request's commits: " + placeable.error().display());
  if (!*placeable) {
    return call.failure(fmt::format(
        "Pull request #{} moved on: its head is {}, and your checkout is at {}, which the pull request does not "
        "hold, so your line numbers may not be its. Bring your checkout to the pull request's head (or publish your "
        "work), read the lines again and comment then.",
        forge->pr_number, detail->head_sha.substr(0, 12), checkout->substr(0, 12)));
  }
  // Bitbucket names its head by a short hash, and places on that head only.
  const std::string commit =
      std::holds_alternative<forge::BitbucketClient>(forge->client) ? detail->head_sha : *checkout;
  const bool is_issue = params->is_issue.value_or(true);
  forge::CreateReviewComment comment{params->path, params->line, params->side, params->body, is_issue, std::nullopt};
  auto thread = forge::forge_create_review_comment(forge->client, forge->pr_number, commit, comment);
  if (!thread) return call.failure("Failed to create comment: " + thread.error().display());
  if (!is_issue && !std::holds_alternative<forge::BitbucketClient>(forge->client)) {
    // A remark closes its thread at once, as the review command's does (a
    // Bitbucket remark stays open there too); the comment stands when that fails.
    if (auto resolved = forge::forge_resolve_review_thread(forge->client, thread->id, forge->pr_number); !resolved) {
      review_log()->warn("MCP: create_pr_comment could not resolve thread {}: {}", thread->id,
                         resolved.error().display());
    }
  }
  emit_threads_changed(call, *forge);
  review_log()->info("MCP: create_pr_comment on {}:{} for PR #{} (is_issue={})", params->path, params->line,
                     forge->pr_number, is_issue);
  return call.text(fmt::format("{} created on {}:{}", is_issue ? "Issue" : "Comment", params->path, params->line));
}

}  // namespace quaverlin::mcp
