/*
 * Routes one tool call to the function that serves it. A table built on first use maps each exact
 * tool name to its body; a call first has its name looked up, then its arguments checked against
 * that name, and only then is it packed into a ToolCall and handed over. Both refusals answer
 * kInvalidParams with the caller's id, so a tool body runs only for a known name with arguments
 * that passed the check.
 */
#include "mcp/dispatcher.hpp"

#include <functional>
#include <map>

#include "mcp/argument_check.hpp"
#include "mcp/check_tools.hpp"
#include "mcp/checkpoint_diff_tools.hpp"
#include "mcp/checkpoint_restore_tools.hpp"
#include "mcp/checkpoint_tools.hpp"
#include "mcp/excavator_tools.hpp"
#include "mcp/git_sync_tools.hpp"
#include "mcp/git_workflow_tools.hpp"
#include "mcp/issue_tools.hpp"
#include "mcp/library_source_tool.hpp"
#include "mcp/pr_review_tools.hpp"
#include "mcp/repo_git_tool.hpp"
#include "mcp/review_threads_tool.hpp"
#include "mcp/timeline_tools.hpp"
#include "mcp/wiki_tool.hpp"
#include "mcp/workspace_tools.hpp"

namespace quaverlin::mcp {

namespace {

using Body = std::function<JsonRpcResponse(const ToolCall&)>;

const std::map<std::string, Body, std::less<>>& routing_table() {
  // Built once, on the first call, and only read afterwards, so concurrent calls can share it
  // without a lock. Two names may share one body, as create_checkpoint and create_snapshot do.
  static const std::map<std::string, Body, std::less<>> table = {
      {"prepare_pull_request", prepare_pull_request},
      {"prepare_merge", prepare_merge},
      {"push", push},
      {"get_app_url", get_app_url},
      {"get_review_threads", get_review_threads},
      {"get_issue_details", get_issue_details_tool},
      {"create_pr_comment", create_pr_comment},
      {"reply_to_pr_thread", reply_to_pr_thread},
      {"edit_pr_comment", edit_pr_comment},
      {"pull", pull},
      {"list_checks", list_checks},
      {"create_issue", create_issue_tool},
      {"update_issue", update_issue_tool},
      {"add_issue_comment", add_issue_comment_tool},
      {"delete_issue_attachment", delete_issue_attachment_tool},
      {"list_issues", list_issues_tool},
      {"get_issue_tracker_capabilities", get_issue_tracker_capabilities_tool},
      {"wiki", wiki_tool},
      {"excavator_list", excavator_list},
      {"excavator_add", excavator_add},
      {"get_library_source", get_library_source},
      {"workspace_status", workspace_status},
      {"workspace_diff", workspace_diff},
      {"workspace_semantic_summary", workspace_semantic_summary},
      {"timeline_log", timeline_log},
      {"create_checkpoint", create_checkpoint},
      {"create_snapshot", create_checkpoint},
      {"timeline_graph", timeline_graph},
      {"restore_checkpoint", restore_checkpoint},
      {"get_checkpoint_semantic_diff", get_checkpoint_semantic_diff},
      {"create_merge_checkpoint", create_merge_checkpoint},
      {"checkpoint_diff", checkpoint_diff},
      {"pr_diff", pr_diff},
      {"save_wip_checkpoint", save_wip_checkpoint},
      {"repo_git", repo_git},
  };
  return table;
}

}  // namespace

JsonRpcResponse dispatch_tool_call(std::string_view name, std::optional<json::Value> arguments,
                                   std::optional<json::Value> id, app::AppState& state,
                                   std::optional<std::string> caller_session, AfterReply* after_reply,
                                   std::optional<std::string> caller_terminal) {
  const auto& table = routing_table();
  // The transparent std::less<> lets the string_view be looked up without making a std::string.
  // The match is exact: "Push" does not find "push".
  auto it = table.find(name);
  if (it == table.end()) return build_jsonrpc_error(std::move(id), kInvalidParams, "Unknown tool: " + std::string(name));
  // A mistyped or out-of-range argument is named as such before any tool
  // reads it (a tool would take a mistyped one for a missing one).
  if (auto wrong = argument_mismatch(name, arguments)) {
    return build_jsonrpc_error(std::move(id), kInvalidParams, "Invalid parameters: " + *wrong);
  }
  // The moves come last because the checks above still need the id and the arguments. The call
  // lives only in this frame, so work a tool leaves in after_reply must own what it uses and hold
  // no reference to the call.
  const ToolCall call{state, std::move(caller_session), std::move(id), std::move(arguments), after_reply,
                      std::move(caller_terminal)};
  return it->second(call);
}

}  // namespace quaverlin::mcp
