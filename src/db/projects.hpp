#pragma once
// The table `projects`: the stored project record and its operations.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/row.hpp"
#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::db {

// One project as stored and as the front end receives it.
struct Project {
  std::string id;
  std::string name;
  std::string path;
  std::optional<std::string> default_agent_config_id;
  bool web_app = false;
  std::optional<std::string> startup_command;  // legacy; read, never written
  std::optional<std::string> logs_view_mode;
  std::optional<std::string> source;
  std::optional<std::string> clone_url;
  std::optional<std::string> forge_token_id;
  std::optional<std::string> issue_tracker_token_id;
  std::optional<std::string> group_id;
  bool close_session_on_merge = false;
  bool promote_on_merge = false;
  std::optional<bool> squash_on_merge_push;  // absent until the user chooses
  bool squash_on_merge_push_preference_set = false;
  std::optional<std::string> merge_pr_issue_status;
  std::optional<bool> delete_branch_on_merge;  // absent until the user chooses
  std::optional<std::string> convex_project_id;
  std::optional<std::string> org_id;
  std::string created_at;
  std::string updated_at;
};

constexpr auto describe(records::tag<Project>) {
  using R = Project;
  return records::record<R>(
      "Project", records::field("id", &R::id), records::field("name", &R::name), records::field("path", &R::path),
      records::field("default_agent_config_id", &R::default_agent_config_id),
      records::field("web_app", &R::web_app), records::field("startup_command", &R::startup_command),
      records::field("logs_view_mode", &R::logs_view_mode), records::field("source", &R::source),
      records::field("clone_url", &R::clone_url), records::field("forge_token_id", &R::forge_token_id),
      records::field("issue_tracker_token_id", &R::issue_tracker_token_id), records::field("group_id", &R::group_id),
      records::field("close_session_on_merge", &R::close_session_on_merge),
      records::field("promote_on_merge", &R::promote_on_merge),
      records::field("squash_on_merge_push", &R::squash_on_merge_push),
      records::field("squash_on_merge_push_preference_set", &R::squash_on_merge_push_preference_set),
      records::field("merge_pr_issue_status", &R::merge_pr_issue_status),
      records::field("delete_branch_on_merge", &R::delete_branch_on_merge),
      records::field("convex_project_id", &R::convex_project_id), records::field("org_id", &R::org_id),
      records::field("created_at", &R::created_at), records::field("updated_at", &R::updated_at));
}

// Reads a `projects` row; the columns that later migrations add are defaulted.
Project project_from_row(Row& row);

// A project to register. Read from JSON by its keys or, in array form, by
// position in this order with every element present.
struct CreateProject {
  std::string name;
  std::string path;
  std::optional<std::string> default_agent_config_id;
  std::optional<bool> web_app;        // stored as false when absent
  std::optional<std::string> source;  // "local" when absent
  std::optional<std::string> clone_url;
  std::optional<std::string> org_id;
  friend bool operator==(const CreateProject&, const CreateProject&) = default;
};

constexpr auto describe(records::tag<CreateProject>) {
  using R = CreateProject;
  return records::record<R>("CreateProject", records::field("name", &R::name), records::field("path", &R::path),
                            records::field("default_agent_config_id", &R::default_agent_config_id),
                            records::field("web_app", &R::web_app), records::field("source", &R::source),
                            records::field("clone_url", &R::clone_url), records::field("org_id", &R::org_id));
}

// A change of a project: an absent entry (or null) keeps the stored value.
// The last three tell null apart from absence: an engaged outer optional
// holding nothing clears the column. In array form every element must be
// there, so a null there clears.
struct UpdateProject {
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::string> default_agent_config_id;
  std::optional<bool> web_app;
  std::optional<std::string> logs_view_mode;
  std::optional<bool> close_session_on_merge;
  std::optional<bool> promote_on_merge;
  std::optional<bool> squash_on_merge_push;
  std::optional<std::optional<std::string>> merge_pr_issue_status;
  std::optional<std::optional<bool>> delete_branch_on_merge;
  std::optional<std::optional<std::string>> org_id;
  friend bool operator==(const UpdateProject&, const UpdateProject&) = default;
};

constexpr auto describe(records::tag<UpdateProject>) {
  using R = UpdateProject;
  return records::record<R>(
      "UpdateProject", records::field("name", &R::name), records::field("path", &R::path),
      records::field("default_agent_config_id", &R::default_agent_config_id), records::field("web_app", &R::web_app),
      records::field("logs_view_mode", &R::logs_view_mode),
      records::field("close_session_on_merge", &R::close_session_on_merge),
      records::field("promote_on_merge", &R::promote_on_merge),
      records::field("squash_on_merge_push", &R::squash_on_merge_push),
      records::field("merge_pr_issue_status", &R::merge_pr_issue_status),
      records::field("delete_branch_on_merge", &R::delete_branch_on_merge), records::field("org_id", &R::org_id));
}

// Every project, by name in the byte order of the text.
Result<std::vector<Project>> fetch_projects(const Pool& pool);
// The project, or not_found "Project not found: <id>".
Result<Project> fetch_project(const Pool& pool, std::string_view id);
// Nothing when the project is stored, else the same not_found as fetch_project.
Result<void> check_project_exists(const Pool& pool, std::string_view id);
// Stores a new project (new id, source "local" unless given), gives it its
// first copy pattern and returns it as read back.
Result<Project> insert_project_row(const DbHandle& db, const CreateProject& project);
// Merges the change into the stored row under one hold of the write lock, so
// overlapping updates apply one after the other; returns the row read back.
Result<Project> update_project_row(const DbHandle& db, std::string_view id, const UpdateProject& change);
// Removes the project with its sessions' guest agents, sessions,
// environments, commands, copy patterns and MCP servers in one transaction;
// not_found (and nothing removed) when there is no such project.
Result<void> delete_project_rows(const DbHandle& db, std::string_view id);
// The ids of every session row of the project, deleted ones included (their
// worktrees may still be on disk), oldest first.
Result<std::vector<std::string>> list_project_session_ids(const Pool& pool, std::string_view project_id);
// Gives a project without any copy pattern the file pattern ".env".
Result<void> ensure_default_copy_pattern(const DbHandle& db, std::string_view project_id);

}  // namespace quaverlin::db
