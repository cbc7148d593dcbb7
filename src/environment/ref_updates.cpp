/*
 * Conditional reference writes over libgit2: each hands back a return code, with 0 for success,
 * and frees the reference handle it was given on the way out.
 */
#include "environment/ref_updates.hpp"

namespace quaverlin::environment {

int move_reference(git_repository* repo, const std::string& name, const git_oid& target, const git_oid& expected,
                   const char* log_message) {
  git_reference* ref = nullptr;
  // The 1 lets the call overwrite an existing reference; `expected` is what keeps it from
  // replacing a newer target.
  int rc = git_reference_create_matching(&ref, repo, name.c_str(), &target, 1, &expected, log_message);
  git_reference_free(ref);
  return rc;
}

int create_reference(git_repository* repo, const std::string& name, const git_oid& target, const char* log_message) {
  git_reference* ref = nullptr;
  int rc = git_reference_create(&ref, repo, name.c_str(), &target, 0, log_message);
  git_reference_free(ref);
  return rc;
}

int delete_reference(git_repository* repo, const std::string& name, const git_oid& expected) {
  git_reference* ref = nullptr;
  if (int rc = git_reference_lookup(&ref, repo, name.c_str()); rc != 0) return rc;
  int rc = GIT_EMODIFIED;
  // Null for a symbolic reference, which therefore ends as GIT_EMODIFIED and is not deleted.
  const git_oid* held = git_reference_target(ref);
  // The library's delete checks again, under the reference's lock, that it
  // still holds what this lookup read.
  if (held != nullptr && git_oid_equal(held, &expected)) rc = git_reference_delete(ref);
  git_reference_free(ref);
  return rc;
}

}  // namespace quaverlin::environment
