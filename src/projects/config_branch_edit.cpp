#include "projects/config_branch_edit.hpp"

#include "environment/branch_turn.hpp"
#include "environment/commits.hpp"
#include "environment/repository.hpp"
#include "projects/config_branch.hpp"
#include "projects/config_sync_job.hpp"
#include "projects/kept_project_config.hpp"
#include "projects/saved_config_text.hpp"

namespace quaverlin::projects {

Result<void> edit_branch_config(const std::filesystem::path& project, std::string_view message,
                                const std::function<void(project_config::ProjectConfig&)>& edit) {
  auto repo = environment::open_repository(project);
  if (!repo) return fail(AppError::git("Failed to open repo for config save: " + repo.error().display()));
  // From the read to the commit the branch's other movers (a save, the
  // background sync) wait: the commit is made on what was read.
  const auto turn = environment::wait_for_branch_turn(repo->get(), kConfigBranch, std::stop_token{});
  // A document that does not parse reads as none: the defaults written in
  // its place would take the team's configuration away.
  if (auto decodable = require_decodable_branch_config(project); !decodable) return decodable;
  // The commit goes on the local branch, else on origin's copy: a missing
  // or older local branch first takes origin's, so that what is read below
  // is the document the commit replaces. Origin's document taken in so is
  // another device's configuration come here: what follows from it (the
  // rows, the watcher, the announcement) needs the application's state,
  // which this edit has not; the next sync of the folder, or read of its
  // configuration, runs it.
  if (read_config_branch_file(repo->get(), true).advanced) owe_origin_config_effects(project);
  forget_kept_project_config(project);
  auto config = load_project_config_or_default(project);
  if (!config) return fail(config.error());
  edit(*config);
  auto committed = environment::commit_file_to_branch(repo->get(), std::string(kConfigFile),
                                                      project_config_text_for_saving(*config), std::string(message),
                                                      std::string(kConfigBranch));
  if (!committed) return fail(committed.error());
  return {};
}

}  // namespace quaverlin::projects
