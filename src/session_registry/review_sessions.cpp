/*
 * Tells review sessions apart from ordinary ones, by their refs or by their stored record, and
 * words the refusal shown for a fork's code. The check and the branch name rest on the same prefix
 * function, so a change to the format reaches both.
 */
#include "session_registry/review_sessions.hpp"

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "substrate/refs.hpp"
#include "substrate/worktree/materialize.hpp"

namespace quaverlin::session_registry {

bool is_review_only_session(const std::filesystem::path& bare, std::string_view sid) {
  auto repo = environment::open_repository(bare);
  if (!repo) return false;
  // A repository that cannot be opened, like a missing review ref, counts as not review-only.
  return environment::resolve_ref_oid(repo->get(), substrate::worktree::review_ref_name(sid)) &&
         !environment::resolve_ref_oid(repo->get(), substrate::meta_ref_name(sid));
}

std::string fork_review_branch_name(std::int64_t number, std::string_view head_branch) {
  return fmt::format("pr-{}/{}", number, head_branch);
}

bool reviews_fork_pull_request(const db::SessionRecord& record) {
  if (!record.pr_number || !record.branch_name) return false;
  const std::string prefix = fork_review_branch_name(*record.pr_number, "");
  // For pull request 12 the prefix is "pr-12/": "pr-12/fix" matches, "pr-123/fix" does not because
  // the slash ends the number, and a bare "pr-12/" is too short.
  return record.branch_name->size() > prefix.size() && record.branch_name->starts_with(prefix);
}

bool session_code_may_run(const db::SessionRecord& record) { return !reviews_fork_pull_request(record); }

std::string fork_review_refusal(std::string_view what) {
  return fmt::format(
      "This session reviews a pull request from a fork: {} did not run. The fork's code never runs in a review: no "
      "consent given to the project's code covers it.",
      what);
}

}  // namespace quaverlin::session_registry
