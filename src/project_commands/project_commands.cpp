#include "project_commands/project_commands.hpp"
#include "project_commands/config_update_effects.hpp"

#include "project_commands/import_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "commands/git_commands.hpp"
#include "db/forge_tokens.hpp"
#include "db/project_config_from_rows.hpp"
#include "db/projects.hpp"
#include "environment/branch_strategies.hpp"
#include "environment/branch_turn.hpp"
#include "environment/fetch.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/repository.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/projects.hpp"
#include "logging/logger.hpp"
#include "project_commands/project_deletion_commands.hpp"
#include "project_commands/project_repair_commands.hpp"
#include "project_config/project_config.hpp"
#include "projects/clone.hpp"
#include "projects/clone_url.hpp"
#include "projects/config_branch.hpp"
#include "projects/config_followers.hpp"
#include "projects/config_sync_job.hpp"
#include "projects/delete_project.hpp"
#include "session_commands/session_teardown.hpp"
#include "projects/copy_pattern_files.hpp"
#include "projects/create_new_project.hpp"
#include "projects/file_sync_manager.hpp"
#include "projects/folder_overlap.hpp"
#include "projects/import_folder.hpp"
#include "projects/initial_commit.hpp"
#include "projects/logs_exclude.hpp"
#include "projects/project_folder.hpp"
#include "projects/project_groups.hpp"
#include "projects/publish_session.hpp"
#include "session_registry/code_consent.hpp"
#include "session_registry/session_visibility.hpp"

namespace quaverlin::project_commands {

using app::AppState;
using commands::arg;
using commands::command;
using commands::optional_arg;
using OptText = std::optional<std::string>;
using OptFlag = std::optional<bool>;

namespace {

// What `get_project_config` answers: the configuration's own keys, and
// "revision", the configuration-branch commit it was read from ("none" when
// the branch held no document; absent when the repository did not open). A
// save that sends it back keeps the edits made on the branch since.
struct ProjectConfigAnswer {
  project_config::ProjectConfig config;
  std::optional<std::string> revision;
};

records::Status read_project_config_answer(records::Decoder&, ProjectConfigAnswer&) {
  // Only ever written: a save sends the configuration and its revision apart.
  return std::unexpected(records::ReadError{"ProjectConfigAnswer is never read", std::nullopt});
}

json::Value write_project_config_answer(const ProjectConfigAnswer& answer) {
  json::Value value = records::to_value(answer.config);
  if (answer.revision) value.as_object().insert_or_assign("revision", json::Value(*answer.revision));
  return value;
}

constexpr auto describe(records::tag<ProjectConfigAnswer>) {
  return records::custom_type<ProjectConfigAnswer>(read_project_config_answer, write_project_config_answer);
}

// The projects whose rows name `folder`, as the background passes group
// them: they share its configuration branch.
std::vector<std::string> projects_sharing_folder(const db::DbHandle& db, const std::string& folder) {
  std::vector<std::string> ids;
  if (auto all = db::fetch_projects(*db.pool)) {
    for (const auto& row : *all) {
      if (row.path == folder) ids.push_back(row.id);
    }
  }
  return ids;
}

// The configuration on the configuration branch (origin's copy fetched
// first), else the one rebuilt from the project's rows. Only the row read and
// the rebuild can fail: an unopenable repository, a failed fetch or a file
// that does not parse fall back to the rows.
Result<ProjectConfigAnswer> get_project_config(AppState& state, const std::string& project_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  std::optional<project_config::ProjectConfig> config;
  std::optional<std::string> revision;
  if (auto repo = environment::open_repository(project->path)) {
    // The read can fast-forward the branch: it waits for the branch's other
    // movers. A closing program only reads the local branch.
    const auto turn = environment::wait_for_branch_turn(repo->get(), projects::kConfigBranch,
                                                        state.runtime().stop_token());
    const bool has_origin = turn && environment::has_origin_remote(repo->get());
    if (has_origin) {
      auto tokens = commands::project_account(state, project_id);
      // A few small files: a minute is plenty, then the local copy is shown.
      const environment::RemoteDeadline limits(std::chrono::seconds(60), state.runtime().stop_token());
      if (tokens) (void)environment::fetch_branch_from_origin(repo->get(), std::string(projects::kConfigBranch), *tokens);
    }
    auto read = projects::read_config_branch_file(repo->get(), has_origin);
    // Another device's configuration this read took in (or an earlier edit
    // of the branch did, without running it) is followed here as the
    // background sync would: it finds the branches in step afterwards.
    const bool owed = has_origin && projects::take_owed_origin_config_effects(project->path);
    if (read.bytes && (read.advanced || owed)) {
      projects::take_in_origin_config(state, project->path, projects_sharing_folder(*db, project->path), *read.bytes);
      if (auto again = db::fetch_project(*db->pool, project_id)) *project = std::move(*again);
    }
    if (read.state == projects::ConfigBranchState::diverged) {
      logging::logger(projects::kProjectLogTarget)
          ->warn("The configuration branch of project {} has diverged from origin's; showing the local one",
                 project_id);
    }
    // Read when there is no document: a save of it refuses to replace one
    // that came since.
    if (!read.bytes) revision = std::string(projects::kNoConfigRevision);
    if (read.bytes) {
      // A document that does not decode is named too: the save of the form
      // rebuilt from the rows replaces it, nothing newer.
      if (read.commit) revision = environment::oid_hex(*read.commit);
      if (auto decoded = project_config::decode_project_config(*read.bytes)) {
        config = std::move(*decoded);
      } else {
        logging::logger(projects::kProjectLogTarget)
            ->warn("Invalid {} on the configuration branch of project {}: {}", projects::kConfigFile, project_id,
                   decoded.error().message);
      }
    }
  }
  if (!config) {
    auto rebuilt = db::build_project_config_from_db(*db, project_id);
    if (!rebuilt) return fail(rebuilt.error());
    config = std::move(*rebuilt);
  }
  // The row follows the configuration's web-app flag, silently.
  if (config->web_app != project->web_app) {
    db::UpdateProject change;
    change.web_app = config->web_app;
    (void)db::update_project_row(*db, project_id, change);
  }
  return ProjectConfigAnswer{environment::upgrade_legacy_git_config(std::move(*config)), std::move(revision)};
}

// `revision`: what get_project_config answered with the configuration the
// caller edited; a caller without it writes its document as it is.
Result<void> update_project_config(AppState& state, const std::string& project_id,
                                   const project_config::ProjectConfig& config, const OptText& revision) {
  std::optional<git_oid> read_at;
  if (revision == projects::kNoConfigRevision) {
    read_at = git_oid{};  // the null id: read when there was no document
  } else if (revision) {
    git_oid id;
    if (revision->size() != GIT_OID_HEXSZ || git_oid_fromstr(&id, revision->c_str()) != 0) {
      return fail(AppError::invalid_operation("Not a configuration revision: " + *revision));
    }
    read_at = id;
  }
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  // An account whose token is due and cannot be renewed now (no network, or
  // the provider is down) does not stop the save: it is committed here and
  // pushed by the background sync later, the renewal failure told as its
  // push's. The renewal has asked the user to reconnect where that helps.
  auto tokens = commands::project_account(state, project_id);
  std::optional<std::string> account_error;
  if (!tokens) {
    account_error = fmt::format("not pushed, as the project's account could not be used: {}", tokens.error().display());
    logging::logger(projects::kProjectLogTarget)->warn("Configuration of project {} {}", project_id, *account_error);
  }
  // The stored files of patterns the new configuration drops go only once
  // it is saved: a save that fails leaves them listed, and their content
  // (a .env's secrets) would be gone.
  // Only what this form drops: a pattern another device's edit took away,
  // joined in by the save, keeps this device's stored file.
  const auto followed = projects::dropped_copy_patterns(project->path, config);
  auto saved = projects::save_config_to_branch(
      project->path, config, "Update project config", tokens ? *tokens : environment::ForgeTokenLookup{},
      state.runtime().stop_token(), read_at,
      tokens ? projects::ConfigSaveRemote::fetch_and_push : projects::ConfigSaveRemote::local_only);
  if (!saved) return fail(saved.error());
  if (account_error) saved->push_error = account_error;
  // Edits joined in from the branch are part of what was written.
  const project_config::ProjectConfig& written = saved->joined ? *saved->joined : config;
  projects::follow_written_config(state, project_id, project->path, followed, written);
  announce_session_quarantine(state, project_id, project->path);
  const bool web_app = written.web_app;
  std::optional<db::Project> updated;
  if (project->web_app != web_app) {
    db::UpdateProject change;
    change.web_app = web_app;
    auto row = db::update_project_row(*db, project_id, change);
    if (!row) return fail(row.error());
    updated = std::move(*row);
  } else {
    updated = std::move(*project);
  }
  events::emit_event(state.events(), events::names::project_config_updated,
                     events::payloads::ProjectConfigUpdatedPayload{project_id, updated});
  // Kept as reported: the sync that pushes the commit later takes it away.
  if (saved->push_error) projects::note_config_sync_failure(state, project_id, *saved->push_error);
  return {};
}

// Only projects whose clone URL names an owner and a repository are shown:
// the others stay stored and every other command still acts on them.
Result<std::vector<db::Project>> list_projects(AppState& state) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto all = db::fetch_projects(*db->pool);
  if (!all) return fail(all.error());
  std::vector<db::Project> shown;
  for (auto& project : *all) {
    if (projects::has_remote_clone_url(project)) shown.push_back(std::move(project));
  }
  return shown;
}

Result<db::Project> get_project(AppState& state, const std::string& id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, id);
  if (!project) return fail(project.error());
  if (!projects::has_remote_clone_url(*project)) return fail(AppError::not_found("Project " + id + " not found"));
  return project;
}

// A project row for a folder the user chose: a git repository of its own,
// stored in its resolved form (see project_folder.hpp). The folder's own
// configuration may turn the web-app flag on, never off; the stored source
// is always "cloned". Problems with that configuration are not reported.
Result<db::Project> create_project(AppState& state, db::CreateProject request) {
  if (auto named = projects::check_project_name(request.name); !named) return fail(named.error());
  auto folder = projects::check_free_project_folder(state, request.path);
  if (!folder) return fail(folder.error());
  request.path = folder->string();
  if (auto config = projects::load_project_config(request.path); config && *config && (*config)->web_app) {
    request.web_app = true;
  }
  projects::ensure_zorv_logs_excluded(request.path);
  request.source = "cloned";
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto inserted = db::insert_project_row(*db, request);
  if (!inserted) return fail(inserted.error());
  events::emit_event(state.events(), events::names::projects_created, *inserted);
  return inserted;
}

// A new name or folder obeys the rules a new project's do: a folder that is
// missing or no repository would lose the project its sessions.
Result<db::Project> update_project(AppState& state, const std::string& id, db::UpdateProject change) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  if (change.name) {
    if (auto named = projects::check_project_name(*change.name); !named) return fail(named.error());
  }
  if (change.path) {
    auto folder = projects::check_free_project_folder(state, *change.path, projects::FolderOverlapOptions{id});
    if (!folder) return fail(folder.error());
    change.path = folder->string();
  }
  auto updated = db::update_project_row(*db, id, change);
  if (!updated) return fail(updated.error());
  events::emit_event(state.events(), events::names::projects_updated, *updated);
  return updated;
}

// Both deletions: the sessions end, and their worktrees go only with the
// files. Held until the rows are gone: a session's set-up must not write to
// the folder while it is archived or removed.
Result<void> delete_project_and_sessions(AppState& state, const std::string& id, bool delete_files) {
  const auto hold = session_commands::hold_project_for_deletion(state, id);
  std::vector<std::string> ended;
  projects::SessionTeardown teardown{
      [&](const db::Project& project) {
        ended = session_commands::end_project_sessions(state, project.id, project.path);
      },
      [&](const db::Project& project) { session_commands::remove_project_session_worktrees(project.path, ended); },
      [&](const db::Project& project) { session_commands::remove_project_session_files(state, project.id, ended); }};
  return projects::delete_project_with_cleanup(state, id, delete_files, teardown);
}

// An unknown project or account is said so: stored, an account that is not
// there would fail every issue command of the project afterwards.
Result<void> set_issue_tracker_token(AppState& state, const std::string& project_id, const OptText& token_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  if (token_id) {
    auto found = db::get_forge_token(*db->pool, *token_id);
    if (!found) return fail(found.error());
    if (!*found) return fail(AppError::not_found("Account not found: " + *token_id));
  }
  if (auto project = db::fetch_project(*db->pool, project_id); !project) return fail(project.error());
  const auto account = token_id ? std::optional<std::string_view>(*token_id) : std::nullopt;
  if (auto set = db::set_project_issue_tracker_token(*db, project_id, account); !set) return fail(set.error());
  if (auto project = db::fetch_project(*db->pool, project_id)) {
    events::emit_event(state.events(), events::names::projects_updated, *project);
  }
  return {};
}

// A project the user made here starts allowed to run its own code; one
// whose consent could not be stored is not answered as made.
Result<db::Project> create_project_here(AppState& state, const projects::CreateNewProjectRequest& request) {
  auto project = projects::create_new_project(state, request);
  if (!project) return project;
  auto db = state.db().get();
  if (!db) return fail(db.error());
  if (auto allowed = session_registry::allow_project_code_for_created_project(*db, project->id); !allowed) {
    return fail(allowed.error());
  }
  return project;
}

}  // namespace

void register_project_commands(commands::CommandTable& t) {
  register_session_publish_commands(t);
  t.add(command("clone_repository", [](AppState& s, std::string clone_url, std::string owner, std::string repo_name,
                                       OptText token_id, OptText clone_id) {
    return projects::clone_repository(s, projects::CloneRequest{clone_url, owner, repo_name, token_id, clone_id});
  }, arg<std::string>("clone_url"), arg<std::string>("owner"), arg<std::string>("repo_name"),
     optional_arg<std::string>("token_id"), optional_arg<std::string>("clone_id")));
  t.add(command("create_new_project", [](AppState& s, projects::CreateNewProjectRequest request) {
    return create_project_here(s, request);
  }, arg<projects::CreateNewProjectRequest>("request")));
  t.add(command("cancel_clone", [](AppState&, OptText clone_id) { projects::clone_cancels().request(clone_id); },
                optional_arg<std::string>("clone_id")));
  register_import_commands(t);
  t.add(command("list_projects", [](AppState& s) { return list_projects(s); }));
  t.add(command("get_project", [](AppState& s, std::string id) { return get_project(s, id); }, arg<std::string>("id")));
  t.add(command("create_project", [](AppState& s, db::CreateProject project) {
    return create_project(s, std::move(project));
  }, arg<db::CreateProject>("project")));
  t.add(command("update_project", [](AppState& s, std::string id, db::UpdateProject update) {
    return update_project(s, id, std::move(update));
  }, arg<std::string>("id"), arg<db::UpdateProject>("update")));
  // Only the rows: the folder and the sessions' worktrees stay.
  t.add(command("delete_project", [](AppState& s, std::string id) { return delete_project_and_sessions(s, id, false); },
                arg<std::string>("id")));
  t.add(command("set_issue_tracker_token", [](AppState& s, std::string project_id, OptText token_id) {
    return set_issue_tracker_token(s, project_id, token_id);
  }, arg<std::string>("project_id"), optional_arg<std::string>("token_id")));
  t.add(command("get_project_config", [](AppState& s, std::string project_id) {
    return get_project_config(s, project_id);
  }, arg<std::string>("project_id")));
  t.add(command("update_project_config", [](AppState& s, std::string project_id, project_config::ProjectConfig config,
                                             OptText revision) {
    return update_project_config(s, project_id, config, revision);
  }, arg<std::string>("project_id"), arg<project_config::ProjectConfig>("config"), optional_arg<std::string>("revision")));
  t.add(command("publish_session_branch", [](AppState& s, std::string session_id, OptText /*commit_message*/,
                                             std::string target_checkpoint_id, OptFlag allow_clobber) -> Result<void> {
    auto project_id = projects::session_project_id(s, session_id);
    if (!project_id) return fail(project_id.error());
    // A record stored before the branch rules held may name a protected branch.
    if (auto allowed = projects::require_publishable_branch(s, session_id,
                                                            session_registry::validate_session_branch_name);
        !allowed) {
      return allowed;
    }
    auto tokens = commands::project_account(s, *project_id);
    if (!tokens) return fail(tokens.error());
    return projects::publish_session_branch(s, session_id, target_checkpoint_id, allow_clobber.value_or(false),
                                           *tokens);
  }, arg<std::string>("session_id"), optional_arg<std::string>("commit_message"),
     arg<std::string>("target_checkpoint_id"), optional_arg<bool>("allow_clobber")));
  // Both name files of the desktop's own machine: the web remote refuses them.
  t.add(commands::desktop_command("import_copy_pattern_file", [](AppState& s, std::string project_id, std::string pattern,
                                               std::string file_path) {
    return projects::import_copy_pattern_file(s, project_id, pattern, file_path);
  }, arg<std::string>("project_id"), arg<std::string>("pattern"), arg<std::string>("file_path")));
  t.add(commands::desktop_command("export_copy_pattern_file", [](AppState& s, std::string project_id, std::string pattern,
                                               std::string save_path) {
    return projects::export_copy_pattern_file(s, project_id, pattern, save_path);
  }, arg<std::string>("project_id"), arg<std::string>("pattern"), arg<std::string>("save_path")));
  t.add(command("write_env_file", [](AppState& s, std::string project_id, std::string pattern,
                                     std::vector<projects::EnvEntry> entries) {
    return projects::write_env_file(s, project_id, pattern, entries);
  }, arg<std::string>("project_id"), arg<std::string>("pattern"), arg<std::vector<projects::EnvEntry>>("entries")));
  t.add(command("read_env_file", [](AppState& s, std::string project_id, std::string pattern) {
    return projects::read_env_file(s, project_id, pattern);
  }, arg<std::string>("project_id"), arg<std::string>("pattern")));
  t.add(command("scan_copy_pattern_files", [](AppState& s, std::string project_id) {
    return projects::scan_copy_pattern_files(s, project_id);
  }, arg<std::string>("project_id")));
  t.add(command("list_copy_pattern_file_meta", [](AppState& s, std::string project_id) {
    return projects::list_copy_pattern_file_meta(s, project_id);
  }, arg<std::string>("project_id")));
  t.add(command("delete_copy_pattern_file_cmd", [](AppState& s, std::string project_id, std::string pattern) {
    return projects::delete_copy_pattern_file_cmd(s, project_id, pattern);
  }, arg<std::string>("project_id"), arg<std::string>("pattern")));
  t.add(command("list_project_groups", [](AppState& s) { return projects::list_project_groups(s); }));
  t.add(command("create_project_group", [](AppState& s, std::string name) {
    return projects::create_project_group(s, name);
  }, arg<std::string>("name")));
  t.add(command("update_project_group", [](AppState& s, std::string id, OptText name,
                                           std::optional<std::int32_t> sort_order) {
    return projects::update_project_group(s, id, name, sort_order);
  }, arg<std::string>("id"), optional_arg<std::string>("name"), optional_arg<std::int32_t>("sort_order")));
  t.add(command("delete_project_group", [](AppState& s, std::string id) { return projects::delete_project_group(s, id); },
                arg<std::string>("id")));
  t.add(command("set_project_group", [](AppState& s, std::string project_id, OptText group_id) {
    return projects::set_project_group(s, project_id, group_id);
  }, arg<std::string>("project_id"), optional_arg<std::string>("group_id")));
  t.add(command("delete_project_with_cleanup", [](AppState& s, std::string project_id, bool delete_files) {
    return delete_project_and_sessions(s, project_id, delete_files);
  }, arg<std::string>("project_id"), arg<bool>("delete_files")));
  register_project_deletion_commands(t);
  register_project_repair_commands(t);
}

}  // namespace quaverlin::project_commands
