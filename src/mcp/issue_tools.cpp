/*
 * Answers the issue tool calls of an agent. Each tool reads its arguments, finds the project from
 * the directory, connects to that project's tracker, and only then runs its operation. A step that
 * fails returns its own finished response, so the steps after it never run. Tools that write
 * announce the change under the project id once the tracker has accepted it, then log and reply.
 * No state is kept here between calls: the database, sessions and event target are reached through
 * the `ToolCall`.
 */
#include "mcp/issue_tools.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "issue_commands/issues_changed.hpp"
#include "logging/logger.hpp"
#include "mcp/issue_markdown.hpp"
#include "mcp/issue_tool_params.hpp"
#include "mcp/output_cap.hpp"
#include "mcp/tool_params.hpp"
#include "session_registry/session_manager.hpp"
#include "tracker_connection/connect_issue_tracker.hpp"
#include "trackers/attachment_delete.hpp"
#include "trackers/issue_operations.hpp"
#include "trackers/status_catalogue.hpp"
#include "text/utf8.hpp"

namespace quaverlin::mcp {
namespace {

auto issue_log() { return logging::logger("quaverlin_lib::mcp::issue_tools"); }

// The project's tracker, or the failed call that says why it is out of reach.
std::expected<tracker_connection::ConnectedTracker, JsonRpcResponse> connect(const ToolCall& call,
                                                                              const std::string& project_id) {
  auto tracker = tracker_connection::connect_issue_tracker(call.state.db(), project_id);
  if (!tracker) {
    return std::unexpected(call.failure("Failed to connect to issue tracker: " + tracker.error().display()));
  }
  return std::move(*tracker);
}

// The project of `directory` and its connected tracker; the project id names
// the changes the tools announce.
struct ProjectTracker {
  std::string project_id;
  tracker_connection::ConnectedTracker connected;
};

// The project of `directory` connected, or the failed call.
std::expected<ProjectTracker, JsonRpcResponse> project_tracker(const ToolCall& call, const std::string& directory) {
  // The project is looked up before any connection is tried, so a directory without a project gets
  // the unmanaged-directory answer and not a tracker error.
  auto project = call.find_project(directory);
  if (!project) return std::unexpected(unmanaged_directory_error(call, directory));
  auto tracker = connect(call, *project);
  if (!tracker) return std::unexpected(std::move(tracker.error()));
  return ProjectTracker{std::move(*project), std::move(*tracker)};
}

// The named arguments first, then the custom fields, which win on the same key.
trackers::FieldValues field_values(const std::optional<std::vector<std::string>>& labels,
                                   const std::optional<std::vector<std::string>>& assignees,
                                   const std::optional<std::string>& priority,
                                   const std::optional<std::string>& issue_type,
                                   const std::optional<std::map<std::string, json::Value>>& custom) {
  trackers::FieldValues fields;
  auto strings = [](const std::vector<std::string>& list) {
    json::Array out;
    for (const auto& s : list) out.emplace_back(s);
    return json::Value(std::move(out));
  };
  // An argument that was left out adds no key, while an empty list is written as an empty array.
  // This keeps "not mentioned" apart from "set to nothing" in the map handed to the tracker.
  if (labels) fields.insert_or_assign("labels", strings(*labels));
  if (assignees) fields.insert_or_assign("assignees", strings(*assignees));
  if (priority) fields.insert_or_assign("priority", json::Value(*priority));
  if (issue_type) fields.insert_or_assign("issue_type", json::Value(*issue_type));
  if (custom) {
    // This runs last because `insert_or_assign` overwrites: a `priority` argument of "high" with a
    // custom `priority` of "low" leaves "low".
    for (const auto& [key, value] : *custom) fields.insert_or_assign(key, value);
  }
  return fields;
}

// The state as the tracker's list filter takes it. "open" and "closed" go
// as they are and "all" as no filter. Any other text names one of the
// tracker's statuses by its id or, in any letter case, its name; one that
// names none is refused, never listed unfiltered under its name.
std::expected<std::string, JsonRpcResponse> list_filter(const ToolCall& call,
                                                        const trackers::IssueTrackerClient& client,
                                                        const std::string& state) {
  // The shortcuts match exact lower case and need no status list. "Open" is not caught here and
  // goes through the lookup below like any other name.
  if (state == "open" || state == "closed") return state;
  if (state == "all") return std::string();
  auto statuses = trackers::list_tracker_statuses(client);
  if (!statuses) {
    return std::unexpected(call.failure("Failed to list issues: the tracker's statuses could not be read: " +
                                        statuses.error().display()));
  }
  // Linear's list filters by the state's name, the others by the status id.
  const bool by_name = std::holds_alternative<trackers::LinearClient>(client);
  auto filter = [&](const trackers::IssueStatusOption& status) { return by_name ? status.label : status.id; };
  // Ids are tried over the whole list before any name. If one status is labelled "3" and a later
  // one has the id "3", the text "3" picks the later one.
  for (const auto& status : *statuses) {
    if (status.id == state) return filter(status);
  }
  // Both sides are lowercased, so "in progress" finds a status labelled "In Progress". With two
  // labels equal but for case, the first in the list is taken.
  const std::string wanted = text::lowercase_unicode(state);
  for (const auto& status : *statuses) {
    if (text::lowercase_unicode(status.label) == wanted) return filter(status);
  }
  std::string known = "open, closed, all";
  // Statuses with the id "open" or "closed" are skipped because the text already starts with those
  // words.
  for (const auto& status : *statuses) {
    if (status.id != "open" && status.id != "closed") known += ", " + status.label;
  }
  return std::unexpected(
      call.failure(fmt::format("Failed to list issues: the tracker has no status \"{}\". Known: {}", state, known)));
}

}  // namespace

// The issue comes from one of two places: an explicit `issue_id` needs only the directory's
// project, while without one the directory must resolve to a session whose record names an issue.
// Both branches fill `project_id`, `issue_id` and `origin`, and the rest is shared. `origin`
// serves the log line alone.
JsonRpcResponse get_issue_details_tool(const ToolCall& call) {
  auto params = read_tool_params<GetIssueDetailsParams>(call, "Missing directory parameter");
  if (!params) return params.error();
  std::string project_id;
  std::string issue_id;
  std::string origin;
  if (params->issue_id) {
    auto project = call.find_project(params->directory);
    if (!project) return unmanaged_directory_error(call, params->directory);
    project_id = *project;
    issue_id = *params->issue_id;
    origin = "explicit";
  } else {
    auto session = call.resolve_session(params->directory);
    if (!session) return unmanaged_directory_error(call, params->directory);
    auto sessions = call.state.sessions();
    // A missing session manager is folded into the same empty record as an unknown session, so the
    // pointer is never followed when null and both cases give one internal error.
    auto record = sessions ? sessions->get_session_state(session->session_id) : std::nullopt;
    if (!record) return call.error(kInternalError, "Session not found: " + session->session_id);
    // A session without an issue is a normal state, so the agent gets a plain text answer and not
    // a failure.
    if (!record->issue_id) return call.text("No issue. This session is not connected to an issue or ticket.");
    project_id = session->project_id;
    issue_id = *record->issue_id;
    origin = "session " + session->session_id;
  }
  // The project id is already known from either branch, so this connects directly instead of going
  // through `project_tracker`, which would look the directory up again.
  auto tracker = connect(call, project_id);
  if (!tracker) return tracker.error();
  auto detail = trackers::fetch_tracker_issue_detail(tracker->client, issue_id);
  if (!detail) return call.failure("Failed to fetch issue details: " + detail.error().display());
  issue_log()->info("MCP: get_issue_details returned issue {} ({})", issue_id, origin);
  auto text = format_issue_details_markdown(*detail);
  // Sizes here are bytes, not characters, and a text of exactly the cap passes uncut.
  if (text.size() > kToolOutputCap) {
    const auto note = fmt::format("\n\n[output truncated at {} bytes \u2014 the whole issue is at {}]", kToolOutputCap,
                                  detail->url);
    // Room for the note is taken out of the cap first: with a 100-byte note the text keeps at most
    // 262144 - 100 = 262044 bytes. `utf8_prefix` may keep a little less, so that no multi-byte
    // character is split. The note holds the issue's URL and has no fixed length; `std::min` keeps
    // the unsigned subtraction from wrapping round to a huge value if the note were longer than
    // the cap.
    text.resize(text::utf8_prefix(text, kToolOutputCap - std::min(kToolOutputCap, note.size())).size());
    text += note;
  }
  return call.text(std::move(text));
}

// Title and description travel as members of the input, while the remaining arguments go through
// `field_values` into its field map.
JsonRpcResponse create_issue_tool(const ToolCall& call) {
  auto params = read_tool_params<CreateIssueParams>(call, "Missing parameters");
  if (!params) return params.error();
  auto tracker = project_tracker(call, params->directory);
  if (!tracker) return tracker.error();
  trackers::CreateIssueInput input;
  input.title = params->title;
  input.description = params->description;
  input.fields =
      field_values(params->labels, params->assignees, params->priority, params->issue_type, params->custom_fields);
  auto created = trackers::create_tracker_issue(tracker->connected.client, input);
  if (!created) return call.failure("Failed to create issue: " + created.error().display());
  // Reached only after the tracker reported success, so a refused creation announces nothing. The
  // id is the one the tracker gave the new issue.
  issue_commands::emit_issues_changed(call.state, tracker->project_id, created->id);
  issue_log()->info("MCP: create_issue created {} ({})", created->id, created->url);
  return call.text(fmt::format("Issue created: {} ({})", created->id, created->url));
}

JsonRpcResponse update_issue_tool(const ToolCall& call) {
  auto params = read_tool_params<UpdateIssueParams>(call, "Missing parameters");
  if (!params) return params.error();
  auto tracker = project_tracker(call, params->directory);
  if (!tracker) return tracker.error();
  // Never a state: closing and reopening stay with the program's own handling,
  // and the trackers read a status from the fields too.
  if (params->custom_fields) {
    // The call is refused outright rather than run without the key, and this happens before the
    // update is sent, so the issue stays untouched. Keys are compared exactly, in lower case.
    for (const std::string_view key : {"status", "state"}) {
      if (params->custom_fields->contains(std::string(key))) {
        return call.error(kInvalidParams,
                          fmt::format("Invalid parameters: `custom_fields` cannot hold `{}`: update_issue never "
                                      "changes an issue's status",
                                      key));
      }
    }
  }
  trackers::UpdateIssueInput input;
  input.title = params->title;
  input.description = params->description;
  // The update arguments have no issue type, hence the `nullopt`; one can still arrive as a custom
  // field.
  input.fields = field_values(params->labels, params->assignees, params->priority, std::nullopt, params->custom_fields);
  auto updated = trackers::update_tracker_issue(tracker->connected.client, params->issue_id, input);
  if (!updated) return call.failure("Failed to update issue: " + updated.error().display());
  // The announcement carries the id as the agent gave it, while the log and the reply use the id
  // the tracker returned.
  issue_commands::emit_issues_changed(call.state, tracker->project_id, params->issue_id);
  issue_log()->info("MCP: update_issue updated {} \u2014 state: {}", updated->id, updated->state);
  return call.text(fmt::format("Issue {} updated. State: {}", updated->id, updated->state));
}

JsonRpcResponse add_issue_comment_tool(const ToolCall& call) {
  auto params = read_tool_params<AddIssueCommentParams>(call, "Missing parameters");
  if (!params) return params.error();
  auto tracker = project_tracker(call, params->directory);
  if (!tracker) return tracker.error();
  // The reply names the author the tracker reports for the new comment, not one the agent
  // supplied.
  auto comment = trackers::add_comment(tracker->connected.client, params->issue_id, params->body);
  if (!comment) return call.failure("Failed to add comment: " + comment.error().display());
  issue_commands::emit_issues_changed(call.state, tracker->project_id, params->issue_id);
  issue_log()->info("MCP: add_issue_comment on issue {} by {}", params->issue_id, comment->author);
  return call.text(fmt::format("Comment added to issue {} by {}", params->issue_id, comment->author));
}

JsonRpcResponse delete_issue_attachment_tool(const ToolCall& call) {
  auto params = read_tool_params<DeleteIssueAttachmentParams>(call, "Missing parameters");
  if (!params) return params.error();
  auto tracker = project_tracker(call, params->directory);
  if (!tracker) return tracker.error();
  // The deletion takes the issue id along with the attachment id. The attachment ids are those
  // printed by get_issue_details.
  auto deleted =
      trackers::delete_tracker_attachment(tracker->connected.client, params->issue_id, params->attachment_id);
  if (!deleted) return call.failure("Failed to delete attachment: " + deleted.error().display());
  issue_commands::emit_issues_changed(call.state, tracker->project_id, params->issue_id);
  issue_log()->info("MCP: delete_issue_attachment {} on issue {}", params->attachment_id, params->issue_id);
  return call.text(fmt::format("Attachment {} deleted from issue {}", params->attachment_id, params->issue_id));
}

JsonRpcResponse list_issues_tool(const ToolCall& call) {
  auto params = read_tool_params<ListIssuesParams>(call, "Missing parameters");
  if (!params) return params.error();
  auto tracker = project_tracker(call, params->directory);
  if (!tracker) return tracker.error();
  // With no state given, "open" takes the shortcut in `list_filter`, so the default listing never
  // reads the tracker's statuses.
  auto state = list_filter(call, tracker->connected.client, params->state.value_or("open"));
  if (!state) return state.error();
  // `state` is by now the tracker's own filter text, empty for "all". An absent cursor is passed
  // on as absent.
  auto page = trackers::list_tracker_issues(tracker->connected.client, *state, trackers::IssueSort::updated_desc,
                                            params->cursor, params->assigned_to_me.value_or(false));
  if (!page) return call.failure("Failed to list issues: " + page.error().display());
  // The number counts the issues on this page, not all that match.
  std::string out = fmt::format("# Issues ({})\n\n", page->issues.size());
  for (const auto& issue : page->issues) {
    out += fmt::format("{} **{}** \u2014 {}\n  State: {} | Updated: {}\n", issue.is_closed ? "\u2714" : "\u25CB",
                       issue.id, issue.title, issue.state, issue.updated_at);
    if (issue.body_preview) out += fmt::format("  {}\n", *issue.body_preview);
    out += "\n";
  }
  // The cursor is printed because nothing is remembered between calls: the agent has to send it
  // back to go on.
  if (page->next_cursor) {
    out += fmt::format("_More results available (cursor: {}): call again with it as `cursor` for the next page_\n",
                       *page->next_cursor);
  }
  return call.text(std::move(out));
}

// The answer is a fixed text. Connecting serves as the check that the directory has a project
// whose tracker can be reached, and the connection itself is not used further.
JsonRpcResponse get_issue_tracker_capabilities_tool(const ToolCall& call) {
  auto params = read_tool_params<DirectoryParams>(call, "Missing directory parameter");
  if (!params) return params.error();
  auto tracker = project_tracker(call, params->directory);
  if (!tracker) return tracker.error();
  return call.text("Issue tracker capabilities:\n- Create: yes\n- Edit: yes\n- Close/Reopen: yes\n- Comment: yes");
}

}  // namespace quaverlin::mcp
