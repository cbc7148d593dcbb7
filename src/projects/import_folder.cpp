#include "projects/import_folder.hpp"

#include <system_error>
#include <vector>

#include "environment/bare_repository.hpp"
#include "projects/url_redaction.hpp"
#include "environment/fetch.hpp"
#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/projects.hpp"
#include "environment/push.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/remote_stop.hpp"
#include "db/forge_tokens.hpp"
#include "forge/create_repository.hpp"
#include "logging/logger.hpp"
#include "projects/analyze_folder.hpp"
#include "projects/clone.hpp"
#include "projects/clone_transfer.hpp"
#include "projects/clone_url.hpp"
#include "projects/config_branch.hpp"
#include "projects/copied_branches.hpp"
#include "projects/create_new_project.hpp"
#include "projects/folder_overlap.hpp"
#include "projects/folder_registration.hpp"
#include "projects/forge_account.hpp"
#include "projects/initial_commit.hpp"
#include "projects/logs_exclude.hpp"
#include "projects/project_at_folder.hpp"
#include "text/utf8.hpp"

namespace quaverlin::projects {

namespace fs = std::filesystem;

namespace {

void stage(app::AppState& state, std::string stage) {
  events::emit_event(state.events(), events::names::import_progress, events::payloads::ImportProgressPayload{stage});
}

ImportConfigRequest config_request(const ImportProjectRequest& request) {
  return ImportConfigRequest{request.development_branch, request.production_branch, request.startup_commands,
                             request.init_commands};
}

// Whether the request gives the configuration anything (a branch, a
// command). One that gives nothing commits nothing: a default document on
// a branch origin lacks would go to origin at the next sync, unasked, and
// one beside origin's would stand apart from the team's configuration.
bool asks_for_config(const ImportProjectRequest& request) {
  const auto any = [](const std::optional<std::vector<CommandSpec>>& list) { return list && !list->empty(); };
  return request.development_branch || request.production_branch || any(request.startup_commands) ||
         any(request.init_commands);
}

Result<void> save_asked_config(const fs::path& project, const ImportProjectRequest& request) {
  if (!asks_for_config(request)) return {};
  return save_import_config(project, config_request(request));
}

// A new repository on the account's forge: its clone URL.
Result<std::string> create_forge_repository(app::AppState& state, const ForgeAccount& account, const fs::path& folder,
                                            const ImportProjectRequest& request) {
  const std::string repo_name = request.repo_name.value_or(folder_last_name(folder).value_or("untitled"));
  stage(state, "creating_repository");
  forge::CreateForgeRepoRequest create{repo_name,           request.description,
                                       request.organization, request.project_key,
                                       request.is_private.value_or(true), request.is_personal.value_or(true)};
  auto created = forge::forge_create_repository(account.access(), create);
  if (!created) return fail(created.error());
  return created->clone_url;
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
  // A folder's whole history goes out here, which may rightly take long;
  // an origin gone silent ends the import with an error instead, and so
  // does the program's stop.
  const std::stop_token stop = state.runtime().stop_token();
  const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, stop);
  const auto failed = [&](AppError error) -> Result<void> {
    if (environment::stopped_by(limits, stop)) return fail(environment::closing_error("Importing", "Import again"));
    return fail(std::move(error));
  };
  std::string head_branch;
  {
    auto repo = environment::open_repository(folder);
    if (!repo) return fail(AppError::git("Failed to open repo: " + repo.error().display()));
    if (auto pushed = environment::push_current_branch(repo->get(), tokens, environment::PushMode::fast_forward);
        !pushed) {
      return failed(pushed.error());
    }
    head_branch = environment::get_head_info(repo->get()).value_or("");
  }
  if (request.development_branch) {
    if (auto pushed = push_named_branch(folder, *request.development_branch, tokens); !pushed) {
      return failed(pushed.error());
    }
  }
  if (request.production_branch && *request.production_branch != head_branch &&
      request.production_branch != request.development_branch) {
    if (auto pushed = push_named_branch(folder, *request.production_branch, tokens); !pushed) {
      return failed(pushed.error());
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
  if (auto saved = save_asked_config(project.path, request); !saved) return fail(saved.error());
  return project;
}

// Whether every branch of `folder` is in the project's repository already:
// a branch of the same name at its commit or past it. The configuration
// branch is the project's own and is not compared.
bool folder_branches_taken_in(const fs::path& folder, const fs::path& project) {
  auto source = environment::open_repository(folder);
  auto bare = environment::open_repository(project);
  if (!source || !bare) return false;
  auto names = environment::list_local_branches(source->get());
  if (!names) return false;
  for (const auto& name : *names) {
    if (name == kConfigBranch) continue;
    const std::string ref = "refs/heads/" + name;
    const auto mine = environment::resolve_ref_oid(source->get(), ref);
    const auto theirs = environment::resolve_ref_oid(bare->get(), ref);
    if (!mine || !theirs) return false;
    if (git_oid_equal(&*mine, &*theirs)) continue;
    if (git_graph_descendant_of(bare->get(), &*theirs, &*mine) != 1) return false;
  }
  return true;
}

bool folder_is_empty(const fs::path& folder) {
  std::error_code ec;
  return fs::is_empty(folder, ec) && !ec;
}

// The project's bare repository points at the clone URL the sessions push
// to, not at the folder it was copied from.
Result<void> point_origin_at(const fs::path& bare, const std::string& clone_url) {
  auto repo = environment::open_repository(bare);
  if (!repo) return fail(repo.error());
  if (const int rc = git_remote_set_url(repo->get(), "origin", clone_url.c_str()); rc != 0) {
    return fail(environment::git_step_error("Failed to set the origin of the project's repository", rc));
  }
  git_config* raw_config = nullptr;
  if (git_repository_config(&raw_config, repo->get()) == 0) {
    environment::GitPtr<git_config> config(raw_config);
    (void)git_config_set_bool(config.get(), "core.longpaths", 1);
  }
  return {};
}

// What origin holds, fetched into the copy once it points there: origin's
// branches as its remote-tracking branches, and its configuration branch,
// which the project starts from when it has none (the team's configuration,
// not a new one of its own). Best effort: without origin now the background
// fetch brings them, and the configuration sync the branch.
void take_in_origin(app::AppState& state, const fs::path& target, const ImportProjectRequest& request) {
  auto repo = environment::open_repository(target);
  if (!repo) return;
  {
    // Origin's history is mostly the folder's: only silence or the stop ends it.
    const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, state.runtime().stop_token());
    if (auto fetched = environment::fetch_all_remotes(repo->get(), initial_commit_tokens(state, request)); !fetched) {
      logging::logger(kProjectLogTarget)
          ->info("Origin not fetched into the imported project {}: {}", target.string(), fetched.error().display());
      return;
    }
  }
  const auto origin_config = environment::resolve_ref_oid(repo->get(), std::string(kOriginConfigRef));
  if (origin_config && !environment::resolve_ref_oid(repo->get(), std::string(kConfigRef))) {
    fast_forward_config_branch(repo->get(), std::nullopt, *origin_config);
  }
}

std::string missing_origin_text(const fs::path& folder) {
  return "Folder " + folder.string() +
         " has no remote \"origin\", so its project would have nowhere to publish its sessions. Add one "
         "(git remote add origin <URL>, or the path of a bare repository) and import again, or connect an "
         "account in Settings so a new repository can be created for it.";
}

// Where the project's history comes from: the user's folder (copied, never
// changed), or nothing for an empty folder, whose project starts from the
// new forge repository.
struct ImportSource {
  std::optional<fs::path> folder;
  std::string clone_url;
  bool has_history = false;
  // A repository made on the forge for the import is empty until pushed to.
  bool created_on_forge = false;
};

Result<ImportSource> import_source(app::AppState& state, const fs::path& folder, const ImportProjectRequest& request) {
  const auto load_account = [&]() -> Result<ForgeAccount> {
    if (!request.token_id) return fail(AppError::invalid_operation(missing_origin_text(folder)));
    return load_forge_account(state, *request.token_id);
  };
  auto opened = environment::open_repository(folder);
  if (!opened && folder_is_empty(folder)) {
    auto account = load_account();
    if (!account) return fail(account.error());
    auto url = create_forge_repository(state, *account, folder, request);
    if (!url) return fail(url.error());
    return ImportSource{std::nullopt, *url, false, true};
  }
  if (!opened) {
    return fail(AppError::invalid_operation("Folder " + folder.string() +
                                            " is not a git repository: run `git init` and commit your files first"));
  }
  git_repository* repo = opened->get();
  if (git_repository_is_bare(repo)) {
    return fail(AppError::invalid_operation("Folder " + folder.string() +
                                            " is a bare repository: clone it instead of importing it"));
  }
  std::error_code ec;
  if (fs::path(git_repository_workdir(repo)).lexically_normal() != (folder / "").lexically_normal() ||
      !fs::is_directory(folder / ".git", ec)) {
    return fail(AppError::invalid_operation("Folder " + folder.string() + " is not the top of a repository of its own"));
  }
  ImportSource source{folder, {}, environment::get_head_oid(repo).has_value()};
  if (auto origin = folder_origin_url(repo, folder)) {
    source.clone_url = *origin;
    return source;
  }
  // Without origin the account's forge gets a new repository, which becomes
  // the project's origin; the folder itself gets no remote.
  auto account = load_account();
  if (!account) return fail(account.error());
  auto url = create_forge_repository(state, *account, folder, request);
  if (!url) return fail(url.error());
  source.clone_url = *url;
  source.created_on_forge = true;
  return source;
}

// Copies the folder's history (or the new forge repository) into the
// project's bare repository and publishes the import's branches. Anything
// made here is removed again when a step fails.
Result<void> make_project_repository(app::AppState& state, const ImportSource& source, const fs::path& target,
                                     const ImportProjectRequest& request) {
  auto created = create_parent_folders(target);
  if (!created) return fail(created.error());
  const auto undo = [&]() {
    std::error_code ec;
    fs::remove_all(target, ec);
    created->remove_empty();
  };
  stage(state, "cloning");
  const std::string from = source.folder ? source.folder->string() : source.clone_url;
  if (auto cloned = clone_bare_into_place(CloneTransfer{from, target, initial_commit_tokens(state, request)});
      !cloned) {
    created->remove_empty();
    return fail(AppError::git("Failed to copy " + from + " into " + target.string() + ": " + cloned.error().display()));
  }
  if (auto pointed = point_origin_at(target, source.clone_url); !pointed) {
    undo();
    return fail(pointed.error());
  }
  if (source.folder) {
    if (auto adopted = adopt_copied_branches(target); !adopted) {
      undo();
      return fail(adopted.error());
    }
    take_in_origin(state, target, request);
  }
  // Origin gets nothing the request did not ask for, a first commit neither.
  const bool pushes = source.created_on_forge || request.push_branches.value_or(false);
  if (!source.has_history) {
    stage(state, "initial_commit");
    if (pushes) {
      ensure_repo_has_initial_commit(target, initial_commit_tokens(state, request), state.runtime().stop_token());
    } else {
      ensure_repo_has_initial_commit(target, {}, {}, InitialCommitPush::none);
    }
  }
  if (!pushes) return {};
  if (auto pushed = push_import_branches(state, target, request); !pushed) {
    undo();
    return fail(pushed.error());
  }
  return {};
}

}  // namespace

Result<db::Project> import_folder(app::AppState& state, const ImportProjectRequest& asked) {
  ImportProjectRequest request = asked;
  const fs::path typed(request.path);
  std::error_code ec;
  if (!typed.is_absolute()) return fail(AppError::invalid_operation("The folder must be an absolute path"));
  // A folder reached through a link (a home at /home/u -> /data/home/u, a
  // project folder linked from another disk) is judged where it lies: git
  // names the repository's top by its resolved path.
  const fs::path folder = fs::canonical(typed, ec);
  if (ec || !fs::is_directory(folder, ec)) {
    return fail(AppError::invalid_operation("Folder does not exist: " + typed.string()));
  }
  for (const auto* branch : {&request.development_branch, &request.production_branch}) {
    if (*branch) {
      if (auto ok = environment::check_branch_name(**branch); !ok) return fail(ok.error());
    }
  }
  auto db = state.db().get();
  if (!db) return fail(db.error());
  // A folder registered before (an import of an older version) is its own
  // project's repository.
  auto registered = find_project_at_folder(*db->pool, folder);
  if (!registered) return fail(registered.error());
  if (*registered) return import_registered(state, *db, std::move(**registered), request);

  // The clone URL must map to a folder before anything is made.
  if (auto opened = environment::open_repository(folder)) {
    if (auto origin = folder_origin_url(opened->get(), folder)) {
      if (auto mapped = project_repository_folder(state, *origin); !mapped) return fail(mapped.error());
      if (auto bare = check_local_origin_is_bare(
              *origin, "Import failed: the origin of " + text::lossy_utf8(folder.string()) + " cannot be used",
              ", point the folder's origin at it (git remote set-url origin <that folder>) and import again");
          !bare) {
        return fail(bare.error());
      }
      if (!request.token_id) {
        auto sole = sole_account_for_url(state, *origin);
        if (!sole) return fail(sole.error());
        request.token_id = std::move(*sole);
      }
    }
  }
  auto source = import_source(state, folder, request);
  if (!source) return fail(source.error());
  // A repository made on the forge for the import stays there whatever
  // fails from here on: the error says so.
  const std::string on_forge = source->created_on_forge ? created_on_forge_note(source->clone_url) : "";
  const auto failed = [&](const AppError& error) { return fail(error.with_text(error.text() + on_forge)); };
  auto target = project_repository_folder(state, source->clone_url);
  if (!target) return failed(target.error());
  // From the look at the target to the row's insert no other clone or import
  // registers it; the rows are read again under that turn.
  const auto turn = wait_for_folder_registration(*target, state.runtime().stop_token());
  if (!turn) return failed(environment::closing_error("Importing", "Import again"));
  registered = find_project_at_folder(*db->pool, *target);
  if (!registered) return failed(registered.error());
  if (*registered) {
    db::Project& project = **registered;
    if (auto same = check_same_clone_url(*target, project.clone_url, source->clone_url, "Import failed");
        !same) {
      return failed(same.error());
    }
    // Another folder of a registered repository (the user's own checkout) is
    // that project only when it brings nothing: answering the project for
    // branches not taken in, or a push not made, tells of what did not happen.
    if (same_project_folder(project.path, folder) ||
        (!request.push_branches.value_or(false) && folder_branches_taken_in(folder, project.path))) {
      return import_registered(state, *db, std::move(project), request);
    }
    return failed(AppError::invalid_operation(
        "The repository of " + text::lossy_utf8(folder.string()) + " is already the project '" + project.name +
        "' (" + project.path + "): its branches were not copied and nothing was pushed; push them to origin and "
        "the project's fetch brings them in"));
  }
  if (auto free = check_folder_overlap(state, *target); !free) return failed(free.error());
  if (fs::exists(fs::symlink_status(*target, ec))) {
    // One of another repository (of the same owner and name on another
    // host, say) is named, with both URLs.
    if (auto repo = environment::open_repository(*target)) {
      const auto held = environment::get_origin_url(repo->get());
      repo->reset();
      if (auto same = check_same_clone_url(*target, held, source->clone_url, "Import failed"); !same) {
        return failed(same.error());
      }
    }
    return failed(AppError::invalid_operation("Folder " + target->string() + " already holds a repository of another "
                                              "project: delete it, or clone " + url_without_userinfo(source->clone_url) + " instead"));
  }
  if (auto made = make_project_repository(state, *source, *target, request); !made) return failed(made.error());
  ensure_zorv_logs_excluded(*target);

  stage(state, "registering");
  const std::string name = request.name && !request.name->empty() ? *request.name : folder_display_name(typed);
  // A token in origin's URL stays in the repository's origin, where the
  // transfers read it; the row is shown to every client.
  db::CreateProject row{name, text::lossy_utf8(target->string()), std::nullopt, std::nullopt,
                        std::string("cloned"), url_without_userinfo(source->clone_url), std::nullopt};
  auto inserted = db::insert_project_row(*db, row);
  if (!inserted) return failed(inserted.error());
  db::Project project = std::move(*inserted);
  if (request.token_id) {
    (void)db::set_project_forge_token(*db, project.id, *request.token_id);
    auto fetched = db::fetch_project(*db->pool, project.id);
    if (!fetched) return failed(fetched.error());
    project = std::move(*fetched);
  }
  // A failure here leaves the registered project without its configuration
  // commit; the error says why and the save can be repeated by importing again.
  if (auto saved = save_asked_config(*target, request); !saved) return failed(saved.error());
  events::emit_event(state.events(), events::names::projects_created, project);
  return project;
}

}  // namespace quaverlin::projects
