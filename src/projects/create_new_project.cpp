/*
 * Creates a project in one pass: the request's names are checked, the forge repository is made, a
 * bare local repository gets its first commit and is pushed, and then the database row and the
 * configuration are written. Errors up to the forge call are returned as they are; later ones go
 * through the `failed` or `push_failed` lambdas, which tell the user what remains on the forge. A
 * `MadeFolder` guards the local folder from its creation until the row is inserted, so an early
 * return takes it back. The order matters: the commit must exist before the pushes, and the row is
 * inserted only after they have succeeded.
 */
#include "projects/create_new_project.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "config_records/forge_type.hpp"
#include "db/forge_tokens.hpp"
#include "environment/credentials.hpp"
#include "environment/push.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/remote_stop.hpp"
#include "environment/repository.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/projects.hpp"
#include "forge/create_repository.hpp"
#include "projects/clone.hpp"
#include "projects/folder_overlap.hpp"
#include "projects/forge_account.hpp"
#include "projects/url_redaction.hpp"
#include "text/utf8.hpp"

namespace quaverlin::projects {
namespace fs = std::filesystem;
using environment::GitPtr;

namespace {

// Each name goes out before its work starts, so after a failure the last name sent tells how far
// the creation came.
void stage(app::AppState& state, std::string stage) {
  events::emit_event(state.events(), events::names::import_progress, events::payloads::ImportProgressPayload{stage});
}

// The bare repository with `origin` and core.longpaths.
Result<GitPtr<git_repository>> init_bare(const fs::path& target, const std::string& clone_url) {
  environment::ensure_git_library();
  git_repository* raw = nullptr;
  // The last argument asks for a bare repository: `target` itself becomes the git folder, with no
  // working tree.
  if (const int rc = git_repository_init(&raw, target.c_str(), 1); rc != 0) {
    return fail(AppError::git("Failed to init bare repository: " + environment::git2_error_text(rc)));
  }
  // Owned from here on, so the early return below frees the handle too.
  GitPtr<git_repository> repo(raw);
  git_remote* remote = nullptr;
  if (const int rc = git_remote_create(&remote, repo.get(), "origin", clone_url.c_str()); rc != 0) {
    return fail(AppError::git("Failed to add origin remote: " + environment::git2_error_text(rc)));
  }
  // The remote's name and URL are in the repository's configuration by now; the handle is not
  // needed for that.
  git_remote_free(remote);
  git_config* config = nullptr;
  // Best effort: a failure in this block leaves the setting out and the repository is still
  // returned. The local level is opened explicitly so that the value lands in this repository's
  // own configuration and not in the user's.
  if (git_repository_config(&config, repo.get()) == 0) {
    GitPtr<git_config> owned(config);
    git_config* local = nullptr;
    if (git_config_open_level(&local, owned.get(), GIT_CONFIG_LEVEL_LOCAL) == 0) {
      (void)git_config_set_bool(local, "core.longpaths", 1);
      git_config_free(local);
    }
  }
  return repo;
}

// One commit holding an empty ".gitignore", on `main`, HEAD pointing at it.
Result<void> write_first_commit(git_repository* repo) {
  git_oid blob{};
  if (const int rc = git_blob_create_from_buffer(&blob, repo, "", 0); rc != 0) {
    return fail(environment::git_step_error("Failed to create blob", rc));
  }
  git_treebuilder* raw_builder = nullptr;
  // The null source makes the builder start from an empty tree, so `.gitignore` becomes its only
  // entry.
  if (const int rc = git_treebuilder_new(&raw_builder, repo, nullptr); rc != 0) {
    return fail(environment::git_step_error("Failed to create tree builder", rc));
  }
  GitPtr<git_treebuilder> builder(raw_builder);
  if (const int rc = git_treebuilder_insert(nullptr, builder.get(), ".gitignore", &blob, GIT_FILEMODE_BLOB); rc != 0) {
    return fail(environment::git_step_error("Failed to insert .gitignore", rc));
  }
  git_oid tree_id{};
  if (const int rc = git_treebuilder_write(&tree_id, builder.get()); rc != 0) {
    return fail(environment::git_step_error("Failed to write tree", rc));
  }
  git_tree* raw_tree = nullptr;
  // git_commit_create takes a tree object, not an id, hence the lookup of what was just written.
  if (const int rc = git_tree_lookup(&raw_tree, repo, &tree_id); rc != 0) {
    return fail(environment::git_step_error("Failed to find tree", rc));
  }
  GitPtr<git_tree> tree(raw_tree);
  auto signature = environment::commit_signature(repo);
  if (!signature) return fail(signature.error());
  git_oid commit_id{};
  // The null reference name writes the commit object without moving a branch, and the parent count
  // of 0 makes it a root commit. The branch is attached further down.
  if (const int rc = git_commit_create(&commit_id, repo, nullptr, signature->get(), signature->get(), nullptr,
                                       "Initial commit", tree.get(), 0, nullptr);
      rc != 0) {
    return fail(environment::git_step_error("Failed to create initial commit", rc));
  }
  // HEAD may name a branch that does not exist yet. Setting it here makes it `main` whatever
  // default branch name git's configuration gave the new repository.
  if (const int rc = git_repository_set_head(repo, "refs/heads/main"); rc != 0) {
    return fail(environment::git_step_error("Failed to set HEAD", rc));
  }
  git_commit* raw_commit = nullptr;
  if (const int rc = git_commit_lookup(&raw_commit, repo, &commit_id); rc != 0) {
    return fail(environment::git_step_error("Failed to find commit", rc));
  }
  GitPtr<git_commit> commit(raw_commit);
  git_reference* branch = nullptr;
  if (const int rc = git_branch_create(&branch, repo, "main", commit.get(), 1); rc != 0) {
    return fail(environment::git_step_error("Failed to create main branch", rc));
  }
  git_reference_free(branch);
  return {};
}

// The repository folder this creation made itself, taken back with the
// empty folders made on the way to it when the creation stops before the
// project is registered: it holds only the first commit, and a retry under
// the same name then finds nothing in its way. Only the folder it made is
// removed, never what a link in its place leads to.
class MadeFolder {
 public:
  // The folder must exist already, since canonical fails on a missing path. On failure `resolved_`
  // stays empty, and take_back then leaves the folder alone.
  MadeFolder(fs::path folder, CreatedFolders parents) : folder_(std::move(folder)), parents_(std::move(parents)) {
    std::error_code ec;
    resolved_ = fs::canonical(folder_, ec);
  }
  // A copy would have a destructor of its own and could remove a folder that the other object was
  // told to keep.
  MadeFolder(const MadeFolder&) = delete;
  MadeFolder& operator=(const MadeFolder&) = delete;
  ~MadeFolder() {
    if (!kept_) take_back();
  }
  // The project holds the folder from now on.
  void keep() { kept_ = true; }

 private:
  void take_back() const {
    std::error_code ec;
    const auto status = fs::symlink_status(folder_, ec);
    // symlink_status does not follow a link, so a link put in the folder's place is not a
    // directory here. Comparing the canonical paths also catches a parent that was replaced by a
    // link. The second `!ec` checks the canonical call made just before it.
    if (!ec && fs::is_directory(status) && !resolved_.empty() && fs::canonical(folder_, ec) == resolved_ && !ec) {
      // remove_all removes a link inside the folder, not what it leads to.
      fs::remove_all(resolved_, ec);
    }
    // Comes after the folder's removal, because its parent is not empty until then.
    parents_.remove_empty();
  }

  fs::path folder_;
  fs::path resolved_;
  CreatedFolders parents_;
  bool kept_ = false;
};

}  // namespace

// The text starts with a space because it is appended straight to an error's text. User info is
// cut from the URL so that no credentials show up in the message.
std::string created_on_forge_note(std::string_view clone_url) {
  return fmt::format(" (the repository {} was created on the forge and stays there)",
                     url_without_userinfo(clone_url));
}

Result<db::Project> create_new_project(app::AppState& state, const CreateNewProjectRequest& request) {
  // Checked before anything is created anywhere: the name is a folder level.
  if (auto ok = check_folder_name("Repository name", request.repo_name); !ok) return fail(ok.error());
  // An unset branch is skipped; pointers avoid copying the optionals.
  for (const auto* branch : {&request.development_branch, &request.production_branch}) {
    if (*branch) {
      if (auto ok = environment::check_branch_name(**branch); !ok) return fail(ok.error());
    }
  }

  auto account = load_forge_account(state, request.token_id);
  if (!account) return fail(account.error());

  stage(state, "creating_repository");
  forge::CreateForgeRepoRequest repo_request{request.repo_name,  request.description, request.organization,
                                             request.project_key, request.is_private, request.is_personal};
  auto created = forge::forge_create_repository(account->access(), repo_request);
  if (!created) return fail(created.error());

  // From here on the forge repository exists and stays: a failure says so,
  // so that the user clones it or deletes it there.
  const std::string on_forge = created_on_forge_note(created->clone_url);
  const auto failed = [&](const AppError& error) { return fail(error.with_text(error.text() + on_forge)); };

  // The same folder a clone of the new repository's URL would use.
  auto mapped = project_repository_folder(state, created->clone_url);
  if (!mapped) return failed(mapped.error());
  const fs::path target = *mapped;
  if (auto free = check_folder_overlap(state, target); !free) return failed(free.error());
  std::error_code ec;
  // symlink_status makes a dangling link count as taken, where a check that follows links would
  // call the place free.
  if (fs::exists(fs::symlink_status(target, ec))) {
    return failed(AppError::invalid_operation("Directory already exists: " + target.string()));
  }
  auto parents = create_parent_folders(target);
  if (!parents) return failed(parents.error());
  // create_directory answers false without an error when the directory is already there, for
  // instance made since the check above. Such a folder is refused before `made` exists, so it is
  // not removed; the parents are cleaned up by hand for the same reason.
  if (!fs::create_directory(target, ec) || ec) {
    parents->remove_empty();
    if (ec) return failed(AppError::internal("Failed to create directory: " + ec.message()));
    return failed(AppError::invalid_operation("Directory already exists: " + target.string()));
  }
  // Declared before `repo` and `opened`, so it is destroyed after them: the git handles are closed
  // by the time the folder is removed, which matters on Windows, where open files block deletion.
  MadeFolder made(target, std::move(*parents));

  stage(state, "initializing_git");
  auto repo = init_bare(target, created->clone_url);
  if (!repo) return failed(repo.error());
  stage(state, "initial_commit");
  if (auto written = write_first_commit(repo->get()); !written) return failed(written.error());

  stage(state, "pushing");
  auto opened = environment::open_repository(target);
  if (!opened) return failed(AppError::git("Failed to open repo: " + opened.error().display()));
  const auto tokens = account->push_tokens();
  // One first commit on a few branches: a minute is plenty.
  const std::stop_token stop = state.runtime().stop_token();
  const environment::RemoteDeadline limits(std::chrono::seconds(60), stop);
  // When the program's stop ended the push, the git error is replaced by a message asking the user
  // to clone the repository; other failures keep their own text plus the note.
  const auto push_failed = [&](const AppError& error) {
    if (environment::stopped_by(limits, stop)) {
      // The local copy goes with the failure: the forge's repository is
      // what is left to clone.
      return fail(environment::closing_error(
          fmt::format("Pushing the first commit of '{}'", request.repo_name),
          fmt::format("The repository {} stays on the forge, not a project yet; clone it",
                      url_without_userinfo(created->clone_url))));
    }
    return failed(error);
  };
  if (auto pushed = environment::push_branch(opened->get(), "main", tokens, environment::PushMode::fast_forward);
      !pushed) {
    return push_failed(pushed.error());
  }
  if (request.development_branch) {
    if (auto pushed = push_named_branch(target, *request.development_branch, tokens); !pushed) {
      return push_failed(pushed.error());
    }
  }
  // Avoids pushing a branch twice. With development "dev" and production "dev" or "main", nothing
  // is pushed here; with development unset and production "release", "release" is, since an empty
  // optional differs from a set one.
  if (request.production_branch && *request.production_branch != "main" &&
      request.production_branch != request.development_branch) {
    if (auto pushed = push_named_branch(target, *request.production_branch, tokens); !pushed) {
      return push_failed(pushed.error());
    }
  }

  stage(state, "registering");
  db::Project project;
  {
    // The connection is taken only after the network work and given back at the end of this block,
    // before the configuration is saved.
    auto db = state.db().get();
    if (!db) return failed(db.error());
    db::CreateProject row{request.repo_name,         text::lossy_utf8(target.string()), std::nullopt, std::nullopt,
                          std::string("cloned"), created->clone_url,                   std::nullopt};
    auto inserted = db::insert_project_row(*db, row);
    if (!inserted) return failed(inserted.error());
    // The project's row names the folder now: it stays with the project.
    made.keep();
    (void)db::set_project_forge_token(*db, inserted->id, request.token_id);
    // Read back after the token is linked, so the caller and the event get the row as stored. A
    // failure to link the token does not stop the creation.
    auto fetched = db::fetch_project(*db->pool, inserted->id);
    if (!fetched) return failed(fetched.error());
    project = std::move(*fetched);
  }
  ImportConfigRequest config{request.development_branch, request.production_branch, request.startup_commands,
                             request.init_commands};
  // From the insert on, a failure is still reported but no longer undoes anything: the row and the
  // folder stay, and the created event below is not sent.
  if (auto saved = save_import_config(target, config); !saved) return failed(saved.error());
  events::emit_event(state.events(), events::names::projects_created, project);
  return project;
}

}  // namespace quaverlin::projects
