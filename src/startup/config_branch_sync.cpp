/*
 * Pushes local configuration commits to origin, then compares the configuration file on the two
 * branches and returns origin's text when it differs. The push comes first because a refused one
 * can move the local branch, which the comparison then reads.
 */
#include "startup/config_branch_sync.hpp"

#include <git2/errors.h>

#include "environment/branch_sync.hpp"
#include "environment/push.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"

namespace quaverlin::startup {
namespace {

// A push that failed for these reasons may succeed later; the local commits are kept for it.
bool worth_retrying(const AppError& error) {
  // Both tests are needed: the git2 class is looked at only for an error that came from libgit2.
  return error.code() == error::ErrorCode::git2 &&
         (error.git2_class() == GIT_ERROR_OS || error.git2_class() == GIT_ERROR_NET);
}

}  // namespace

std::optional<std::string> sync_project_config_branch(const ConfigBranchSyncInput& input) {
  auto repo = environment::open_repository(input.project_path);
  if (!repo) return std::nullopt;
  const std::string branch(kConfigBranch);
  if (environment::local_branch_is_ahead(repo->get(), branch)) {
    auto pushed = environment::push_branch(repo->get(), branch, environment::account_token(input.credentials),
                                           environment::PushMode::fast_forward);
    if (!pushed) {
      logging::logger("quaverlin_lib")->warn("Failed to push local config to remote: {}", pushed.error().display());
      // After a network or system error the branch stays ahead, so the next call tries the push
      // again.
      if (!worth_retrying(pushed.error())) environment::reset_local_branch_to_remote(repo->get(), branch);
    }
  }
  const std::string file(kProjectConfigFile);
  auto remote = environment::read_blob_at_revision(repo->get(), "refs/remotes/origin/" + branch, file);
  // Two levels: the read itself can fail, or succeed without finding the file. Either way there is
  // nothing to hand back.
  if (!remote || !*remote) return std::nullopt;
  auto local = environment::read_blob_at_revision(repo->get(), "refs/heads/" + branch, file);
  const std::string local_text = local && *local ? **local : std::string();
  // Since a missing local file is read as empty text, an empty file on origin counts as equal to
  // it and gives nothing.
  if (**remote == local_text) return std::nullopt;
  return **remote;
}

}  // namespace quaverlin::startup
