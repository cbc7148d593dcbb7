/*
 * Turns the remote-tracking refs of a bare copy into its own branches: copied_refs lists them,
 * then adopt_copied_branches creates a branch and removes the old ref, one at a time. The first
 * failure ends the run with earlier refs already converted. A repeated run carries on with the
 * rest, since a branch that exists and a ref that is gone both count as done.
 */
#include "projects/copied_branches.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "projects/config_branch.hpp"

namespace quaverlin::projects {

namespace {

constexpr std::string_view kCopiedPrefix = "refs/remotes/origin/";

struct CopiedRef {
  std::string name;
  std::optional<git_oid> target;  // none: a symbolic ref (origin's HEAD)
};

// Collects the whole list before anything is changed, so that no ref is created or removed under a
// running iterator.
Result<std::vector<CopiedRef>> copied_refs(git_repository* repo) {
  const std::string glob = std::string(kCopiedPrefix) + "*";
  git_reference_iterator* raw = nullptr;
  if (int rc = git_reference_iterator_glob_new(&raw, repo, glob.c_str()); rc < 0) {
    return fail(environment::git_step_error("Failed to list the copied branches", rc));
  }
  environment::GitPtr<git_reference_iterator> it(raw);
  std::vector<CopiedRef> out;
  for (;;) {
    git_reference* ref_raw = nullptr;
    const int rc = git_reference_next(&ref_raw, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) return fail(environment::git_step_error("Failed to read a copied branch", rc));
    environment::GitPtr<git_reference> ref(ref_raw);
    // Name and id are copied out because both belong to the ref, which is freed at the end of each
    // turn.
    CopiedRef copied{git_reference_name(ref.get()), std::nullopt};
    if (git_reference_type(ref.get()) == GIT_REFERENCE_DIRECT) copied.target = *git_reference_target(ref.get());
    out.push_back(std::move(copied));
  }
  return out;
}

}  // namespace

Result<void> adopt_copied_branches(const std::filesystem::path& bare) {
  auto repo = environment::open_repository(bare);
  if (!repo) return fail(repo.error());
  auto copied = copied_refs(repo->get());
  if (!copied) return fail(copied.error());
  for (const auto& ref : *copied) {
    // "refs/remotes/origin/feature/x" gives "feature/x": the prefix's 20 characters go, inner
    // slashes stay.
    const std::string branch = ref.name.substr(kCopiedPrefix.size());
    if (ref.target && branch != "HEAD" && branch != kConfigBranch) {
      const std::string head = "refs/heads/" + branch;
      git_reference* created = nullptr;
      // Force is 0, so a branch of that name keeps its tip and the call answers GIT_EEXISTS.
      const int rc = git_reference_create(&created, repo->get(), head.c_str(), &*ref.target, 0,
                                          "quaverlin: branch of the imported folder");
      git_reference_free(created);
      if (rc < 0 && rc != GIT_EEXISTS) {
        return fail(environment::git_step_error("Failed to make the branch " + branch + " of the copy", rc));
      }
    }
    // Reached for the skipped refs too. It comes after the creation, so a branch that could not be
    // made still has its tip under the old name.
    if (int rc = git_reference_remove(repo->get(), ref.name.c_str()); rc < 0 && rc != GIT_ENOTFOUND) {
      return fail(environment::git_step_error("Failed to remove " + ref.name + " from the copy", rc));
    }
  }
  return {};
}

}  // namespace quaverlin::projects
