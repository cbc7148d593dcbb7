/*
 * Puts an import's branch names and commands into a project's configuration, and sends single
 * branches to origin. Saving hands edit_branch_config a callback that changes the loaded
 * configuration in place. Pushing takes one of three ways: the branch HEAD is on, another local
 * branch, or one that must be created first. The two functions share no state.
 */
#include "projects/import_config.hpp"

#include "environment/commits.hpp"
#include "environment/push.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/repository.hpp"
#include "project_config/git_config.hpp"
#include "project_config/project_config.hpp"
#include "projects/config_branch.hpp"
#include "projects/config_branch_edit.hpp"
#include "projects/kept_project_config.hpp"
#include "projects/saved_config_text.hpp"

namespace quaverlin::projects {

Result<void> save_import_config(const std::filesystem::path& project, const ImportConfigRequest& request) {
  return edit_branch_config(project, kImportConfigMessage, [&](project_config::ProjectConfig& config) {
    // Without a branch name the git section is left alone, so a request with only commands does
    // not create one.
    if (request.development_branch || request.production_branch) {
      if (!config.git) {
        project_config::ProjectGitConfig git;
        project_config::BranchStrategySet strategies;
        strategies.profiles = project_config::default_branch_strategy_profiles();
        git.branch_strategies = std::move(strategies);
        config.git = std::move(git);
      }
      // Each name is set only when given: asking for development "dev" where production is "main"
      // keeps "main".
      if (request.development_branch) config.git->development_branch = request.development_branch;
      if (request.production_branch) config.git->production_branch = request.production_branch;
    }
    std::vector<project_config::ProjectConfigCommand> commands;
    for (const auto& [list, type] :
         {std::pair{&request.startup_commands, "startup"}, {&request.init_commands, "init"}}) {
      if (!*list) continue;
      for (const auto& spec : **list) commands.push_back({spec.name, spec.command, type, spec.shared});
    }
    // The new list replaces commands of both types, so giving only startup commands drops the
    // stored init commands. Empty lists count as not given and leave the stored ones.
    if (!commands.empty()) config.commands = std::move(commands);
  });
}

Result<void> push_named_branch(const std::filesystem::path& project, const std::string& branch,
                               const environment::ForgeTokenLookup& tokens) {
  if (auto valid = environment::check_branch_name(branch); !valid) return fail(valid.error());
  auto repo = environment::open_repository(project);
  if (!repo) return fail(AppError::git("Failed to open repo: " + repo.error().display()));
  // A branch of any size may go out; a caller's shorter limit still holds.
  const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit);
  // Branches the user owns are never forced: origin refusing is reported.
  const auto mode = environment::PushMode::fast_forward;
  // An unreadable HEAD is no error yet; the lookup by name below may still find the branch.
  if (auto head = environment::get_head_info(repo->get()); head && *head == branch) {
    return environment::push_current_branch(repo->get(), tokens, mode);
  }
  // The lookup only tests that the branch exists; its reference is freed at once because the push
  // goes by name.
  git_reference* found = nullptr;
  if (git_branch_lookup(&found, repo->get(), branch.c_str(), GIT_BRANCH_LOCAL) == 0) {
    git_reference_free(found);
    return environment::push_branch(repo->get(), branch, tokens, mode);
  }
  git_object* head_commit = nullptr;
  // The ^{commit} suffix makes the result a commit, which the cast below relies on. A repository
  // without commits fails here, before a branch is made.
  if (const int rc = git_revparse_single(&head_commit, repo->get(), "HEAD^{commit}"); rc != 0) {
    return fail(AppError::git("Failed to get HEAD commit: " + environment::git2_error_text(rc)));
  }
  environment::GitPtr<git_object> commit(head_commit);
  git_reference* created = nullptr;
  // The last argument, 0, forbids overwriting: a branch that exists after all gives an error and
  // is not moved to HEAD.
  if (const int rc = git_branch_create(&created, repo->get(), branch.c_str(),
                                       reinterpret_cast<git_commit*>(commit.get()), 0);
      rc != 0) {
    return fail(AppError::git("Failed to create branch '" + branch + "': " + environment::git2_error_text(rc)));
  }
  git_reference_free(created);
  // If this push fails the new local branch stays, and a repeated call finds it by the lookup
  // above.
  return environment::push_branch(repo->get(), branch, tokens, mode);
}

}  // namespace quaverlin::projects
