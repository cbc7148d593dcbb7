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
#include "projects/forge_account.hpp"
#include "projects/initial_commit.hpp"
#include "projects/logs_exclude.hpp"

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

// A new repository on the account's forge becomes the folder's origin and
// receives the current branch. The folder is not converted yet: a failure
// here leaves it as it was (apart from the new remote).
Result<void> publish_to_new_forge_repository(app::AppState& state, git_repository* repo, const fs::path& folder,
                                             const ImportPublishOptions& publish) {
  auto account = load_forge_account(state, *publish.token_id);
  if (!account) return fail(account.error());
  std::string repo_name = publish.repo_name.value_or(folder.filename().string());
  if (repo_name.empty()) repo_name = "untitled";
  stage(state, "creating_repository");
  forge::CreateForgeRepoRequest request{repo_name,           publish.description, publish.organization,
                                        publish.project_key, publish.is_private,  publish.is_personal};
  auto created = forge::forge_create_repository(account->access(), request);
  if (!created) return fail(created.error());
  git_remote* remote = nullptr;
  if (const int rc = git_remote_create(&remote, repo, "origin", created->clone_url.c_str()); rc != 0) {
    return fail(AppError::git("Failed to add origin remote: " + environment::git2_error_text(rc)));
  }
  git_remote_free(remote);
  // A repository without any commit has nothing to push yet.
  ensure_repo_has_initial_commit(folder, environment::ForgeTokenLookup{});
  stage(state, "pushing");
  return environment::push_current_branch(repo, account->push_tokens(), environment::PushMode::fast_forward);
}

}  // namespace

Result<db::Project> import_folder(app::AppState& state, const fs::path& folder, const std::optional<std::string>& name,
                                  const ImportPublishOptions& publish) {
  std::error_code ec;
  if (!folder.is_absolute()) return fail(AppError::invalid_operation("The folder must be an absolute path"));
  if (!fs::is_directory(fs::symlink_status(folder, ec))) {
    return fail(AppError::invalid_operation("Folder does not exist: " + folder.string()));
  }
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto all = db::fetch_projects(*db->pool);
  if (!all) return fail(all.error());
  for (const auto& project : *all) {
    if (project.path == folder.string()) return project;
  }

  {
    auto opened = environment::open_repository(folder);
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
    // account to create it on) the project could never be listed.
    const auto origin_url = environment::get_origin_url(repo);
    if (!origin_url || origin_url->empty()) {
      if (!publish.token_id) {
        return fail(AppError::invalid_operation("A connected account is required to import a project"));
      }
      auto published = publish_to_new_forge_repository(state, repo, folder, publish);
      if (!published) return fail(published.error());
    }
  }
  if (auto converted = environment::convert_to_bare_repository(folder); !converted) return fail(converted.error());
  ensure_zorv_logs_excluded(folder);
  ensure_repo_has_initial_commit(folder, environment::ForgeTokenLookup{});

  std::optional<std::string> origin;
  if (auto repo = environment::open_repository(folder)) origin = environment::get_origin_url(repo->get());
  db::CreateProject row{name && !name->empty() ? *name : folder.filename().string(), folder.string(), std::nullopt,
                        std::nullopt, std::string("local"), origin, std::nullopt};
  auto inserted = db::insert_project_row(*db, row);
  if (!inserted) return fail(inserted.error());
  if (publish.token_id) {
    (void)db::set_project_forge_token(*db, inserted->id, *publish.token_id);
    inserted = db::fetch_project(*db->pool, inserted->id);
    if (!inserted) return fail(inserted.error());
  }
  events::emit_event(state.events(), events::names::projects_created, *inserted);
  return inserted;
}

}  // namespace quaverlin::projects
