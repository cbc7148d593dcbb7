#include "projects/import_folder.hpp"

#include <system_error>
#include <vector>

#include "environment/bare_repository.hpp"
#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/projects.hpp"
#include "environment/push.hpp"
#include "db/forge_tokens.hpp"
#include "forge/create_repository.hpp"
#include "projects/analyze_folder.hpp"
#include "projects/forge_account.hpp"
#include "projects/initial_commit.hpp"
#include "projects/logs_exclude.hpp"
#include "text/utf8.hpp"

namespace quaverlin::projects {

namespace fs = std::filesystem;

namespace {

// The paths of the work tree that are not committed: changed, untracked or
// ignored (at most `limit` of them).
Result<std::vector<std::string>> uncommitted_paths(git_repository* repo, std::size_t limit) {
  git_status_options options;
  git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_INCLUDE_IGNORED | GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  git_status_list* raw = nullptr;
  if (int rc = git_status_list_new(&raw, repo, &options); rc != 0) return fail(environment::git2_error(rc));
  environment::GitPtr<git_status_list> list(raw);
  std::vector<std::string> paths;
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count && paths.size() < limit; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (entry->status == GIT_STATUS_CURRENT) continue;
    const git_diff_delta* delta = entry->index_to_workdir ? entry->index_to_workdir : entry->head_to_index;
    if (delta == nullptr) continue;
    const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
    if (std::string_view(path) == ".zorv/logs/" || std::string_view(path).starts_with(".zorv/logs/")) continue;
    paths.emplace_back(path);
  }
  return paths;
}

std::string joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

void stage(app::AppState& state, std::string stage) {
  events::emit_event(state.events(), events::names::import_progress, events::payloads::ImportProgressPayload{stage});
}

ImportConfigRequest config_request(const ImportProjectRequest& request) {
  return ImportConfigRequest{request.development_branch, request.production_branch, request.startup_commands,
                             request.init_commands};
}

// A new repository on the account's forge becomes the folder's origin.
Result<void> publish_to_new_forge_repository(app::AppState& state, const ForgeAccount& account, git_repository* repo,
                                             const fs::path& folder, const ImportProjectRequest& request) {
  const std::string repo_name = request.repo_name.value_or(folder_last_name(folder).value_or("untitled"));
  stage(state, "creating_repository");
  forge::CreateForgeRepoRequest create{repo_name,           request.description,
                                       request.organization, request.project_key,
                                       request.is_private.value_or(true), request.is_personal.value_or(true)};
  auto created = forge::forge_create_repository(account.access(), create);
  if (!created) return fail(created.error());
  git_remote* remote = nullptr;
  if (const int rc = git_remote_create(&remote, repo, "origin", created->clone_url.c_str()); rc != 0) {
    return fail(AppError::git("Failed to add origin remote: " + environment::git2_error_text(rc)));
  }
  git_remote_free(remote);
  return {};
}

// The first commit's credentials: best effort, like the commit itself.
environment::ForgeTokenLookup initial_commit_tokens(app::AppState& state, const ImportProjectRequest& request) {
  if (!request.token_id) return {};
  auto account = find_forge_account(state, *request.token_id, RenewalFailure::use_stored);
  return account ? push_tokens_of(*account) : environment::ForgeTokenLookup{};
}

// The branch HEAD is on goes to origin, then the development branch and the
// production branch when it is another one. Nothing is forced: a branch that
// moved on at origin is refused and the import stops with that error.
Result<void> push_import_branches(app::AppState& state, const fs::path& folder, const ImportProjectRequest& request) {
  stage(state, "pushing");
  environment::ForgeTokenLookup tokens;
  if (request.token_id) {
    auto account = find_forge_account(state, *request.token_id, RenewalFailure::fail);
    if (!account) return fail(account.error());
    tokens = push_tokens_of(*account);
  }
  std::string head_branch;
  {
    auto repo = environment::open_repository(folder);
    if (!repo) return fail(AppError::git("Failed to open repo: " + repo.error().display()));
    if (auto pushed = environment::push_current_branch(repo->get(), tokens, environment::PushMode::fast_forward);
        !pushed) {
      return fail(pushed.error());
    }
    head_branch = environment::get_head_info(repo->get()).value_or("");
  }
  if (request.development_branch) {
    if (auto pushed = push_named_branch(folder, *request.development_branch, tokens); !pushed) {
      return fail(pushed.error());
    }
  }
  if (request.production_branch && *request.production_branch != head_branch &&
      request.production_branch != request.development_branch) {
    if (auto pushed = push_named_branch(folder, *request.production_branch, tokens); !pushed) {
      return fail(pushed.error());
    }
  }
  return {};
}

// A folder registered before is its project's bare repository already: it
// only takes the account and the configuration of the request.
Result<db::Project> import_registered(app::AppState& state, const db::DbHandle& db, db::Project project,
                                      const ImportProjectRequest& request) {
  if (request.token_id) {
    (void)db::set_project_forge_token(db, project.id, *request.token_id);
    auto fetched = db::fetch_project(*db.pool, project.id);
    if (!fetched) return fail(fetched.error());
    project = std::move(*fetched);
    events::emit_event(state.events(), events::names::projects_updated, project);
  }
  if (auto saved = save_import_config(project.path, config_request(request)); !saved) return fail(saved.error());
  return project;
}

// The first commit is written without touching the work tree, which would
// then show its one file as deleted. The folder held nothing else (checked
// above), so the commit's ".gitignore" is checked out, and only that path.
Result<void> check_out_initial_commit(git_repository* repo) {
  if (!environment::get_head_oid(repo)) return {};
  git_checkout_options options;
  git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION);
  options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
  char path[] = ".gitignore";
  char* paths[] = {path};
  options.paths = {paths, 1};
  if (const int rc = git_checkout_head(repo, &options); rc != 0) {
    return fail(environment::git_step_error("Failed to check out the initial commit", rc));
  }
  return {};
}

bool folder_is_empty(const fs::path& folder) {
  std::error_code ec;
  return fs::is_empty(folder, ec) && !ec;
}

}  // namespace

Result<db::Project> import_folder(app::AppState& state, const ImportProjectRequest& request) {
  const fs::path folder(request.path);
  std::error_code ec;
  if (!folder.is_absolute()) return fail(AppError::invalid_operation("The folder must be an absolute path"));
  if (!fs::is_directory(fs::symlink_status(folder, ec))) {
    return fail(AppError::invalid_operation("Folder does not exist: " + folder.string()));
  }
  for (const auto* branch : {&request.development_branch, &request.production_branch}) {
    if (*branch) {
      if (auto ok = environment::check_branch_name(**branch); !ok) return fail(ok.error());
    }
  }
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto all = db::fetch_projects(*db->pool);
  if (!all) return fail(all.error());
  for (auto& project : *all) {
    if (project.path == folder.string()) return import_registered(state, *db, std::move(project), request);
  }

  {
    auto opened = environment::open_repository(folder);
    // The account a folder without origin is published with, read (and
    // renewed when due) before anything changes: a missing account or an
    // expired one leaves the folder as it was.
    std::optional<ForgeAccount> publisher;
    const auto load_publisher = [&]() -> Result<void> {
      if (!request.token_id) {
        return fail(AppError::invalid_operation("A connected account is required to import a project"));
      }
      auto account = load_forge_account(state, *request.token_id);
      if (!account) return fail(account.error());
      publisher = std::move(*account);
      return {};
    };
    if (!opened && folder_is_empty(folder)) {
      // An empty folder loses nothing: it becomes a repository whose first
      // commit is made below. It has no origin, so it needs an account.
      if (auto loaded = load_publisher(); !loaded) return fail(loaded.error());
      stage(state, "initializing_git");
      git_repository* raw = nullptr;
      if (const int rc = git_repository_init(&raw, folder.c_str(), 0); rc != 0) {
        return fail(AppError::git("Failed to init repository: " + environment::git2_error_text(rc)));
      }
      git_repository_free(raw);
      opened = environment::open_repository(folder);
    }
    if (!opened) {
      return fail(AppError::invalid_operation("Folder " + folder.string() +
                                              " is not a git repository: run `git init` and commit your files first"));
    }
    git_repository* repo = opened->get();
    if (git_repository_is_bare(repo)) {
      return fail(AppError::invalid_operation(
          "Folder " + folder.string() + " is a bare repository: clone it instead of importing it"));
    }
    if (fs::path(git_repository_workdir(repo)).lexically_normal() != (folder / "").lexically_normal() ||
        !fs::is_directory(folder / ".git", ec)) {
      return fail(AppError::invalid_operation("Folder " + folder.string() +
                                              " is not the top of a repository of its own"));
    }
    auto pending = uncommitted_paths(repo, 10);
    if (!pending) return fail(pending.error());
    if (!pending->empty()) {
      return fail(AppError::invalid_operation(
          "Folder " + folder.string() +
          " holds uncommitted, untracked or ignored files (" + joined(*pending) +
          "). Importing turns the folder into a bare repository and would delete them: commit, move or remove "
          "them first, or clone the repository instead."));
    }
    // A project is found through its origin; without one (and without an
    // account to create it on) the project could never be listed. Refused
    // before anything changes.
    const auto origin_url = environment::get_origin_url(repo);
    const bool has_origin = origin_url && !origin_url->empty();
    if (!has_origin && !publisher) {
      if (auto loaded = load_publisher(); !loaded) return fail(loaded.error());
    }
    if (!environment::get_head_oid(repo)) {
      stage(state, "initial_commit");
      ensure_repo_has_initial_commit(folder, initial_commit_tokens(state, request));
      if (auto written = check_out_initial_commit(repo); !written) return fail(written.error());
    }
    if (!has_origin) {
      auto published = publish_to_new_forge_repository(state, *publisher, repo, folder, request);
      if (!published) return fail(published.error());
    }
  }
  if (auto pushed = push_import_branches(state, folder, request); !pushed) return fail(pushed.error());

  stage(state, "converting");
  if (auto converted = environment::convert_to_bare_repository(folder); !converted) return fail(converted.error());
  ensure_zorv_logs_excluded(folder);

  stage(state, "registering");
  std::optional<std::string> origin;
  if (auto repo = environment::open_repository(folder)) origin = environment::get_origin_url(repo->get());
  const std::string name = request.name && !request.name->empty() ? *request.name : folder_display_name(folder);
  db::CreateProject row{name, text::lossy_utf8(folder.string()), std::nullopt, std::nullopt,
                        std::string("cloned"), origin, std::nullopt};
  auto inserted = db::insert_project_row(*db, row);
  if (!inserted) return fail(inserted.error());
  db::Project project = std::move(*inserted);
  if (request.token_id) {
    (void)db::set_project_forge_token(*db, project.id, *request.token_id);
    auto fetched = db::fetch_project(*db->pool, project.id);
    if (!fetched) return fail(fetched.error());
    project = std::move(*fetched);
  }
  // A failure here leaves the registered project without its configuration
  // commit; the error says why and the save can be repeated by importing again.
  if (auto saved = save_import_config(folder, config_request(request)); !saved) return fail(saved.error());
  events::emit_event(state.events(), events::names::projects_created, project);
  return project;
}

}  // namespace quaverlin::projects
