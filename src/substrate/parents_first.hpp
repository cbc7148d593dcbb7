#pragma once
// A walk down a line of commits that visits each commit after its parents,
// with a stack of its own: a session's line holds as many commits as the
// session took checkpoints (thousands), more than a thread's stack holds
// frames of a recursion.

#include <vector>

#include "environment/git_library.hpp"

namespace quaverlin::substrate {

// Visits `tip` and the commits below it. `known(id)` tells a commit visited
// already (by this walk or an earlier one): it is passed over. A commit for
// which `descend(commit)` holds is visited once its parents are; one for
// which it does not is visited at once, its parents left alone. Returns 0,
// the library's code for a commit that could not be read, or the first
// code other than 0 that `visit(id, commit)` returned.
template <class Known, class Descend, class Visit>
int visit_parents_first(git_repository* repo, const git_oid& tip, Known&& known, Descend&& descend, Visit&& visit) {
  struct Pending {
    git_oid id;
    bool parents_queued = false;
  };
  std::vector<Pending> pending{{tip}};
  while (!pending.empty()) {
    const git_oid at = pending.back().id;
    if (known(at)) {
      pending.pop_back();
      continue;
    }
    git_commit* raw = nullptr;
    if (int rc = git_commit_lookup(&raw, repo, &at); rc != 0) return rc;
    environment::GitPtr<git_commit> commit(raw);
    if (!pending.back().parents_queued && descend(raw)) {
      pending.back().parents_queued = true;
      for (unsigned i = 0; i < git_commit_parentcount(raw); ++i) {
        const git_oid* parent = git_commit_parent_id(raw, i);
        if (!known(*parent)) pending.push_back({*parent});
      }
      continue;
    }
    if (int rc = visit(at, raw); rc != 0) return rc;
    pending.pop_back();
  }
  return 0;
}

}  // namespace quaverlin::substrate
