#include "terminal/worktree_branch.hpp"

#include <git2.h>

namespace quaverlin::terminal {

std::optional<std::string> current_worktree_branch(const std::string& path) {
  static const int initialised = git_libgit2_init();
  (void)initialised;
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return std::nullopt;
  std::optional<std::string> branch;
  git_reference* head = nullptr;
  if (git_repository_head_detached(repo) != 1 && git_repository_head(&head, repo) == 0) {
    if (git_reference_is_branch(head)) branch = git_reference_shorthand(head);
    git_reference_free(head);
  }
  git_repository_free(repo);
  return branch;
}

}  // namespace quaverlin::terminal
