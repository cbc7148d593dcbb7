#include "environment/pushed_tracking.hpp"

#include "environment/credentials.hpp"
#include "environment/fetch_turn.hpp"
#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"

namespace quaverlin::environment {

std::string origin_tracking_ref(std::string_view branch) { return "refs/remotes/origin/" + std::string(branch); }

void move_tracking_after_push(git_repository* repo, const std::string& name, const std::optional<git_oid>& before,
                              const git_oid& pushed, const char* reflog) {
  const auto now = resolve_ref_oid(repo, name);
  if (now && git_oid_equal(&*now, &pushed)) return;
  const bool untouched = before ? now && git_oid_equal(&*now, &*before) : !now;
  // A fetch during the upload may have brought origin's tip from before the
  // push: the pushed commit builds on it and is newer.
  const bool behind_pushed = !untouched && now && git_graph_descendant_of(repo, &pushed, &*now) == 1;
  git_error_clear();
  if (!untouched && !behind_pushed) return;
  const std::optional<git_oid> expected = untouched ? before : now;
  git_reference* ref = nullptr;
  const int rc = expected ? git_reference_create_matching(&ref, repo, name.c_str(), &pushed, 1, &*expected, reflog)
                          : git_reference_create(&ref, repo, name.c_str(), &pushed, 0, reflog);
  git_reference_free(ref);
  // Moved or created meanwhile by a git outside this program: its value stands.
  if (rc == 0 || rc == GIT_EMODIFIED || rc == GIT_EEXISTS) {
    git_error_clear();
    return;
  }
  logging::logger(kGitLogTarget)
      ->warn("Origin took the push, but {} stays where it was until the next fetch: {}", name,
             redact_url_credentials(git2_error_text(rc)));
  git_error_clear();
}

void move_tracking_in_turn(git_repository* repo, const std::string& name, const std::optional<git_oid>& before,
                           const git_oid& pushed, const char* reflog) {
  write_tracking_in_turn(repo, [&] { move_tracking_after_push(repo, name, before, pushed, reflog); });
}

}  // namespace quaverlin::environment
