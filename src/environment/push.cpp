#include "environment/push.hpp"

#include <functional>

#include <fmt/format.h>

#include "environment/fetch_turn.hpp"
#include "environment/pushed_tracking.hpp"
#include "environment/remote_callbacks.hpp"
#include "environment/repository.hpp"

namespace quaverlin::environment {
namespace {

Result<GitPtr<git_remote>> lookup_origin(git_repository* repo) {
  git_remote* remote = nullptr;
  if (int rc = git_remote_lookup(&remote, repo, "origin"); rc < 0) {
    return fail(git_step_error("Failed to find remote 'origin'", rc));
  }
  return GitPtr<git_remote>(remote);
}

// Runs one push of `refspec`; the library's return code, with refusals
// collected in `rejections` when given. `also` runs in the push's tracking
// turn, as `push_in_turn` runs it.
int run_push(git_remote* remote, const std::string& refspec, const ForgeTokenLookup& tokens,
             PushRejections* rejections, const std::function<void()>& also = {}) {
  RemoteCallbackState state(tokens);
  state.rejections = rejections;
  git_push_options opts = GIT_PUSH_OPTIONS_INIT;
  opts.callbacks = remote_callbacks(state);
  char* specs[1] = {const_cast<char*>(refspec.c_str())};
  git_strarray refspecs{specs, 1};
  return push_in_turn(remote, &refspecs, &opts, also);
}

std::string branch_refspec(const std::string& branch, PushMode mode) {
  return fmt::format("{}refs/heads/{}:refs/heads/{}", mode == PushMode::force ? "+" : "", branch, branch);
}

// What a branch push leaves in origin's tracking reference: the pushed
// commit, written in the push's own tracking turn so that no fetch comes
// between, and only over the value it had before the push (a fetch that
// moved it since brought a newer tip). Refusals leave it as it was.
std::function<void()> track_pushed(git_repository* repo, const std::string& branch, const git_oid& pushed,
                                   const PushRejections& rejections) {
  return [repo, branch, pushed, before = resolve_ref_oid(repo, origin_tracking_ref(branch)), &rejections] {
    if (rejections.last()) return;
    move_tracking_after_push(repo, origin_tracking_ref(branch), before, pushed, "push: update tracking");
  };
}

// The branch's upstream configuration after a successful push.
Result<void> record_upstream(git_repository* repo, const std::string& branch) {
  git_config* raw = nullptr;
  if (int rc = git_repository_config(&raw, repo); rc < 0) return fail(git_step_error("Failed to get config", rc));
  GitPtr<git_config> config(raw);
  if (int rc = git_config_set_string(config.get(), fmt::format("branch.{}.remote", branch).c_str(), "origin"); rc < 0) {
    return fail(git_step_error("Failed to set tracking remote", rc));
  }
  std::string merge_key = fmt::format("branch.{}.merge", branch);
  if (int rc = git_config_set_string(config.get(), merge_key.c_str(), ("refs/heads/" + branch).c_str()); rc < 0) {
    return fail(git_step_error("Failed to set tracking merge ref", rc));
  }
  return {};
}

}  // namespace

Result<void> push_branch(git_repository* repo, const std::string& branch, const ForgeTokenLookup& tokens,
                         PushMode mode) {
  auto remote = lookup_origin(repo);
  if (!remote) return fail(remote.error());
  // The tip is read before the push so that the tracking reference records
  // what was pushed, not a commit made while the push ran.
  git_oid tip;
  if (int rc = git_reference_name_to_id(&tip, repo, ("refs/heads/" + branch).c_str()); rc < 0) {
    return fail(git_step_error("Failed to resolve local branch tip", rc));
  }
  PushRejections rejections;
  if (int rc = run_push(remote->get(), branch_refspec(branch, mode), tokens, &rejections,
                        track_pushed(repo, branch, tip, rejections));
      rc < 0) {
    return fail(git2_error(rc));
  }
  if (auto refused = rejections.last()) return fail(AppError::git("Push rejected by remote: " + *refused));
  return record_upstream(repo, branch);
}

Result<void> push_current_branch(git_repository* repo, const ForgeTokenLookup& tokens, PushMode mode) {
  git_reference* raw = nullptr;
  if (int rc = git_repository_head(&raw, repo); rc < 0) return fail(git_step_error("Failed to get HEAD", rc));
  GitPtr<git_reference> head(raw);
  if (!git_reference_is_branch(head.get())) return fail(AppError::git("No branch name"));
  std::string branch = git_reference_shorthand(head.get());
  const git_oid* tip = git_reference_target(head.get());
  if (!tip) return fail(AppError::git("HEAD has no target"));
  git_oid pushed = *tip;

  auto remote = lookup_origin(repo);
  if (!remote) return fail(remote.error());
  PushRejections rejections;
  if (int rc = run_push(remote->get(), branch_refspec(branch, mode), tokens, &rejections,
                        track_pushed(repo, branch, pushed, rejections));
      rc < 0) {
    return fail(git_step_error("Failed to push", rc));
  }
  if (auto refused = rejections.last()) return fail(AppError::git("Push rejected by remote: " + *refused));
  return record_upstream(repo, branch);
}

Result<void> delete_remote_branch(git_repository* repo, const std::string& branch, const ForgeTokenLookup& tokens) {
  auto remote = lookup_origin(repo);
  if (!remote) return fail(remote.error());
  PushRejections rejections;
  if (int rc = run_push(remote->get(), ":refs/heads/" + branch, tokens, &rejections); rc < 0) {
    return fail(AppError::git(fmt::format("Failed to delete remote branch '{}': {}", branch, git2_error_text(rc))));
  }
  // A refused deletion leaves the branch on the remote: that is a failure.
  if (auto refused = rejections.last()) {
    return fail(AppError::git(fmt::format("Failed to delete remote branch '{}': {}", branch, *refused)));
  }
  return {};
}

}  // namespace quaverlin::environment
