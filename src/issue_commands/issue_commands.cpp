/*
 * Answers the issue commands by connecting the project's tracker, passing the request to the
 * tracker layer and returning its result or its first error. Commands that change an issue emit an
 * event after the tracker has accepted the change; reads emit nothing. Status groups take another
 * path: they are put together from the database, the project's configuration and the settings,
 * without a tracker connection. The registration at the end binds each command name to its
 * function and names its arguments, including functions defined in other files.
 */
#include "issue_commands/issue_commands.hpp"

#include <utility>

#include "commands/command_row.hpp"
#include "db/projects.hpp"
#include "issue_commands/attachment_commands.hpp"
#include "issue_commands/issues_changed.hpp"
#include "issue_commands/session_link.hpp"
#include "projects/config_branch.hpp"
#include "records/record.hpp"
#include "time/clock.hpp"
#include "tracker_connection/connect_issue_tracker.hpp"
#include "trackers/issue_forms.hpp"
#include "trackers/issue_operations.hpp"
#include "trackers/status_catalogue.hpp"

namespace quaverlin::issue_commands {
namespace {

using trackers::IssueSort;

// Gives both the client and the tracker's kind, looked up from the database for this project. The
// commands below call it first and stop on its error, before any request about an issue is made.
Result<tracker_connection::ConnectedTracker> connect(app::AppState& state, const std::string& project_id) {
  return tracker_connection::connect_issue_tracker(state.db(), project_id);
}

}  // namespace

// Never fails: a misspelt order such as "created-asc" lists by latest update instead of returning
// an error.
IssueSort sort_from_text(const std::optional<std::string>& text) {
  if (!text) return IssueSort::updated_desc;
  if (*text == "updated_asc") return IssueSort::updated_asc;
  if (*text == "created_desc") return IssueSort::created_desc;
  if (*text == "created_asc") return IssueSort::created_asc;
  return IssueSort::updated_desc;
}

// Equal texts match without being parsed, so two identical texts that are not times still count as
// the same version. Otherwise both must parse: 10:00:00Z and 12:00:00+02:00 on one day match
// although their texts differ.
bool same_update_time(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const auto left = time::parse_rfc3339(a);
  const auto right = time::parse_rfc3339(b);
  // If either text does not parse, the result is false, which `update_issue` treats as a conflict
  // rather than risking an overwrite.
  return left && right && *left == *right;
}

Result<trackers::IssueListPage> list_issues(app::AppState& state, std::string project_id,
                                            std::optional<std::string> state_filter,
                                            std::optional<bool> assigned_to_me, std::optional<std::string> sort,
                                            std::optional<std::string> cursor) {
  // Without a filter only open issues are asked for, and without `assigned_to_me` those of
  // everyone. The filter text is passed on as given, not checked here.
  const std::string filter = state_filter.value_or("open");
  const bool mine = assigned_to_me.value_or(false);
  const IssueSort order = sort_from_text(sort);
  // Shared with the pull-request listings: at most four provider calls at once.
  auto permit = state.forge_request_queue().acquire();
  if (!permit) return fail(std::move(permit.error()));
  // `permit` is a local of the whole function, so its place in the queue covers the connection as
  // well as the listing. Moving it into a narrower scope would let the provider call run outside
  // the limit.
  auto tracker = connect(state, project_id);
  if (!tracker) return fail(std::move(tracker.error()));
  return trackers::list_tracker_issues(tracker->client, filter, order, cursor, mine);
}

Result<trackers::IssueDetail> get_issue_detail(app::AppState& state, std::string project_id, std::string issue_id) {
  auto tracker = connect(state, project_id);
  if (!tracker) return fail(std::move(tracker.error()));
  return trackers::fetch_tracker_issue_detail(tracker->client, issue_id);
}

// The answer depends on the tracker's kind alone, yet the connection must still succeed: a project
// whose tracker cannot be connected gets that error, not a list of capabilities.
Result<trackers::IssueTrackerCapabilities> get_issue_tracker_capabilities(app::AppState& state,
                                                                          std::string project_id) {
  auto tracker = connect(state, project_id);
  if (!tracker) return fail(std::move(tracker.error()));
  return trackers::tracker_capabilities(tracker->kind);
}

Result<trackers::CreatedIssue> create_issue(app::AppState& state, std::string project_id, std::string title,
                                            std::optional<std::string> description,
                                            std::optional<trackers::FieldValues> fields,
                                            std::optional<trackers::FieldValueTypes> field_value_types) {
  auto tracker = connect(state, project_id);
  if (!tracker) return fail(std::move(tracker.error()));
  // Missing field maps become empty ones, so the tracker layer receives a map in either case,
  // while a missing description stays missing and can be told from an empty one.
  trackers::CreateIssueInput input{std::move(title), std::move(description),
                                   std::move(fields).value_or(trackers::FieldValues{}),
                                   std::move(field_value_types).value_or(trackers::FieldValueTypes{})};
  auto created = trackers::create_tracker_issue(tracker->client, input);
  if (!created) return fail(std::move(created.error()));
  // The id comes from the tracker's answer, since the issue had none before it was created.
  emit_issues_changed(state, project_id, created->id);
  return created;
}

// With `expected_updated_at` the issue is read first and compared; without it the change is sent
// directly, over whatever version the tracker holds. A conflict is a normal result, not an error,
// so callers must look at the outcome and not only at whether the call succeeded.
Result<trackers::UpdateIssueResult> update_issue(app::AppState& state, std::string project_id, std::string issue_id,
                                                 std::optional<std::string> title,
                                                 std::optional<std::string> description,
                                                 std::optional<std::string> issue_state,
                                                 std::optional<trackers::FieldValues> fields,
                                                 std::optional<trackers::FieldValueTypes> field_value_types,
                                                 std::optional<std::string> expected_updated_at) {
  auto tracker = connect(state, project_id);
  if (!tracker) return fail(std::move(tracker.error()));
  if (expected_updated_at) {
    auto current = trackers::fetch_tracker_issue_detail(tracker->client, issue_id);
    if (!current) return fail(std::move(current.error()));
    // Times are compared as instants, so a tracker that writes the same moment with another offset
    // causes no false conflict.
    if (!same_update_time(current->updated_at, *expected_updated_at)) {
      // Nothing has been sent and no event is emitted. The result carries the issue as it now
      // stands, so the caller can show the newer version beside its own edit.
      return trackers::UpdateIssueResult{trackers::UpdateIssueResult::Outcome::conflict, std::move(*current)};
    }
  }
  // Title, description and state stay optional, so "not given" reaches the tracker layer as
  // distinct from an empty text.
  trackers::UpdateIssueInput input{std::move(title), std::move(description), std::move(issue_state),
                                   std::move(fields).value_or(trackers::FieldValues{}),
                                   std::move(field_value_types).value_or(trackers::FieldValueTypes{})};
  auto updated = trackers::update_tracker_issue(tracker->client, issue_id, input);
  if (!updated) return fail(std::move(updated.error()));
  emit_issues_changed(state, project_id, issue_id);
  // The same result type as a conflict, but holding the issue as returned by the update.
  return trackers::UpdateIssueResult{trackers::UpdateIssueResult::Outcome::success, std::move(*updated)};
}

Result<trackers::IssueComment> add_issue_comment(app::AppState& state, std::string project_id, std::string issue_id,
                                                 std::string body) {
  auto tracker = connect(state, project_id);
  if (!tracker) return fail(std::move(tracker.error()));
  // The event that follows names the issue, not the comment; the comment itself goes back only to
  // the caller.
  auto comment = trackers::add_comment(tracker->client, issue_id, body);
  if (!comment) return fail(std::move(comment.error()));
  emit_issues_changed(state, project_id, issue_id);
  return comment;
}

Result<trackers::FormSchema> get_issue_form_schema(app::AppState& state, std::string project_id,
                                                   std::optional<std::string> issue_id,
                                                   std::optional<std::string> issue_type) {
  auto tracker = connect(state, project_id);
  if (!tracker) return fail(std::move(tracker.error()));
  // Left empty when no `issue_id` is given, which asks for the create form. When an id is given
  // but its issue cannot be read, the call fails instead of falling back to an empty form.
  std::optional<trackers::IssueDetail> issue;
  if (issue_id) {
    auto detail = trackers::fetch_tracker_issue_detail(tracker->client, *issue_id);
    if (!detail) return fail(std::move(detail.error()));
    issue = std::move(*detail);
  }
  return trackers::fetch_issue_form_schema(tracker->client, issue_type, issue);
}

Result<std::vector<trackers::IssueStatusOption>> list_all_statuses(app::AppState& state, std::string project_id) {
  auto tracker = connect(state, project_id);
  if (!tracker) return fail(std::move(tracker.error()));
  return trackers::list_tracker_statuses(tracker->client);
}

// The groups belong to the project's configuration, the selected one to the settings, keyed by
// project id. An unknown project or a configuration that fails to load is an error; a missing
// preference is not.
Result<trackers::IssueStatusGroupsResponse> get_issue_status_groups(app::AppState& state, std::string project_id) {
  trackers::IssueStatusGroupsResponse response;
  {
    // The block keeps the database handle only while the project and its configuration are loaded;
    // it is gone before the settings are read.
    auto db = state.db().get();
    if (!db) return fail(std::move(db.error()));
    auto project = db::fetch_project(*db->pool, project_id);
    if (!project) return fail(std::move(project.error()));
    auto config = projects::load_project_config_or_default(project->path);
    if (!config) return fail(std::move(config.error()));
    // A configuration without an issue tracker section leaves the groups at their default.
    if (config->issue_tracker) response.groups = std::move(config->issue_tracker->status_groups);
  }
  // `settings` is a copy, so `entry` below points into this function's own map and is unaffected
  // by later changes to the settings.
  const auto settings = state.settings()->current();
  if (auto entry = settings.issue_preferences.find(project_id); entry != settings.issue_preferences.end()) {
    response.selected_group = entry->second.selected_status_group;
    // Set whenever the project has an entry, whatever group it holds, so a stored choice of no
    // group can be told from never having chosen.
    response.has_selected_group_preference = true;
  }
  return response;
}

// The arguments are listed in the order of the function's parameters after the application state,
// and their types must agree with them. Optional parameters use `optional_arg`. Swapping two
// arguments of the same type, such as `project_id` and `issue_id`, would still compile and send
// each value to the wrong parameter.
void register_issue_commands(commands::CommandTable& table) {
  using commands::arg;
  using commands::command;
  using commands::desktop_command;
  using commands::optional_arg;
  table.add(command("list_issues", &list_issues, arg<std::string>("project_id"),
                    optional_arg<std::string>("state_filter"), optional_arg<bool>("assigned_to_me"),
                    optional_arg<std::string>("sort"), optional_arg<std::string>("cursor")));
  table.add(command("get_issue_detail", &get_issue_detail, arg<std::string>("project_id"),
                    arg<std::string>("issue_id")));
  table.add(command("get_issue_tracker_capabilities", &get_issue_tracker_capabilities,
                    arg<std::string>("project_id")));
  table.add(command("create_issue", &create_issue, arg<std::string>("project_id"), arg<std::string>("title"),
                    optional_arg<std::string>("description"), optional_arg<trackers::FieldValues>("fields"),
                    optional_arg<trackers::FieldValueTypes>("field_value_types")));
  table.add(command("update_issue", &update_issue, arg<std::string>("project_id"), arg<std::string>("issue_id"),
                    optional_arg<std::string>("title"), optional_arg<std::string>("description"),
                    optional_arg<std::string>("issue_state"), optional_arg<trackers::FieldValues>("fields"),
                    optional_arg<trackers::FieldValueTypes>("field_value_types"),
                    optional_arg<std::string>("expected_updated_at")));
  table.add(command("add_issue_comment", &add_issue_comment, arg<std::string>("project_id"),
                    arg<std::string>("issue_id"), arg<std::string>("body")));
  table.add(command("get_issue_form_schema", &get_issue_form_schema, arg<std::string>("project_id"),
                    optional_arg<std::string>("issue_id"), optional_arg<std::string>("issue_type")));
  // Here the session id comes first and the project second, unlike the other commands, which start
  // with the project.
  table.add(command("link_session_to_issue", &link_session_to_issue, arg<std::string>("session_id"),
                    arg<std::string>("project_id"), arg<std::string>("issue_id")));
  table.add(command("get_issue_status_groups", &get_issue_status_groups, arg<std::string>("project_id")));
  table.add(command("list_all_statuses", &list_all_statuses, arg<std::string>("project_id")));
  table.add(command("upload_issue_attachment", &upload_issue_attachment, arg<std::string>("project_id"),
                    arg<std::string>("issue_id"), arg<std::string>("file_name"), arg<std::string>("content_type"),
                    arg<commands::SentBytes>("data")));
  // A path names a file of the desktop machine, not of a remote client's.
  table.add(desktop_command("upload_issue_attachment_from_path", &upload_issue_attachment_from_path,
                            arg<std::string>("project_id"), arg<std::string>("issue_id"),
                            arg<std::string>("file_path")));
  table.add(command("delete_issue_attachment", &delete_issue_attachment, arg<std::string>("project_id"),
                    arg<std::string>("issue_id"), arg<std::string>("attachment_id")));
}

}  // namespace quaverlin::issue_commands
