#include "substrate/stage_worktree.hpp"

#include "environment/git_library.hpp"

namespace quaverlin::substrate {

int stage_worktree(git_repository* repo, git_index* index) {
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_INCLUDE_TYPECHANGE |
                  GIT_DIFF_UPDATE_INDEX;
  git_diff* raw = nullptr;
  if (int rc = git_diff_index_to_workdir(&raw, repo, index, &options); rc != 0) return rc;
  environment::GitPtr<git_diff> diff(raw);
  const std::size_t count = git_diff_num_deltas(diff.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    int rc = 0;
    switch (delta->status) {
      case GIT_DELTA_DELETED:
        rc = git_index_remove_bypath(index, delta->old_file.path);
        break;
      case GIT_DELTA_ADDED:
      case GIT_DELTA_MODIFIED:
      case GIT_DELTA_UNTRACKED:
      case GIT_DELTA_TYPECHANGE:
        rc = git_index_add_bypath(index, delta->new_file.path);
        break;
      default:
        break;
    }
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace quaverlin::substrate
