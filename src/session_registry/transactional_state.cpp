/*
 * Reads a session's stored git position from the database, and works out the first one from git
 * when a session is registered. The initial state combines three sources: branch and base names
 * from the manager's record, HEAD from the worktree, and refs from the project repository. The git
 * reads are done before the first database write, so a repository that fails to open leaves the
 * stored state untouched. The two local helpers turn a libgit2 failure into nullopt and count on
 * their caller having run ensure_git_library first.
 */
#include "session_registry/transactional_state.hpp"

#include <git2.h>

#include "environment/branch_strategies.hpp"
#include "environment/git_library.hpp"
#include "substrate/base_tip.hpp"

namespace quaverlin::session_registry {

namespace {

using environment::GitPtr;
using environment::Repository;

std::optional<std::string> head_oid(const std::filesystem::path& worktree) {
  git_repository* raw = nullptr;
  // NO_SEARCH keeps libgit2 from walking up the folders: without it, a worktree that lost its link
  // could answer with the HEAD of a repository that encloses it.
  if (git_repository_open_ext(&raw, worktree.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    return std::nullopt;
  }
  Repository repo(raw);
  git_oid oid;
  // Follows a symbolic HEAD through its branch to an id; a branch with no commit yet fails here
  // and gives nullopt.
  if (git_reference_name_to_id(&oid, repo.get(), "HEAD") != 0) return std::nullopt;
  return environment::oid_hex(oid);
}

std::optional<std::string> commit_of(git_repository* repo, const std::string& ref_name) {
  git_reference* raw = nullptr;
  // The lookup takes a full name such as "refs/heads/main"; a bare "main" is not expanded.
  if (git_reference_lookup(&raw, repo, ref_name.c_str()) != 0) return std::nullopt;
  GitPtr<git_reference> ref(raw);
  git_object* peeled = nullptr;
  // Peeling makes an annotated tag give the commit it points to, not the id of the tag object.
  if (git_reference_peel(&peeled, ref.get(), GIT_OBJECT_COMMIT) != 0) return std::nullopt;
  GitPtr<git_object> commit(peeled);
  return environment::oid_hex(*git_object_id(commit.get()));
}

}  // namespace

Result<std::optional<db::SessionTransactionalStateRow>> read_session_transactional_state(
    const SessionManager& manager, std::string_view session_id) {
  auto db = manager.database();
  if (!db) return fail(db.error());
  return db::fetch_session_transactional_state(*db->pool, session_id);
}

std::optional<std::string> resolve_commit_oid(const std::filesystem::path& repository, std::string_view ref_name) {
  environment::ensure_git_library();
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, repository.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    return std::nullopt;
  }
  Repository repo(raw);
  return commit_of(repo.get(), std::string(ref_name));
}

Result<void> init_session_transactional_state(const SessionManager& manager, std::string_view session_id,
                                              const SessionGitPlaces& places) {
  auto record = manager.get_session_state(session_id);
  if (!record) return fail(AppError::not_found("Session not found: " + std::string(session_id)));
  environment::ensure_git_library();
  git_repository* raw = nullptr;
  if (int rc = git_repository_open_ext(&raw, places.repository.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
      rc != 0) {
    return fail(environment::git2_error(rc));
  }
  Repository repo(raw);
  // A worktree that cannot be opened is no error here: the state is still written, just without an
  // anchor.
  const std::optional<std::string> head = head_oid(places.worktree);
  std::optional<std::string> remote_tip;
  if (record->branch_name && !record->branch_name->empty()) {
    remote_tip = commit_of(repo.get(), "refs/remotes/origin/" + *record->branch_name);
  }
  std::optional<std::string> anchor;
  // A HEAD ahead of or behind origin's tip leaves the anchor empty, while the remote tip is still
  // recorded as last seen.
  if (remote_tip && head && *remote_tip == *head) anchor = remote_tip;
  const std::string base = record->base_branch
                               ? *record->base_branch
                               : environment::resolve_project_git_branches(repo.get(), std::nullopt).development;
  // Where the base stands as the behind-base probe and the base update see
  // it: a first tip read any other way is reported as a base that moved. A
  // session opened on work that sits on an older base (another device's, or
  // one kept from before) records the base commit its tip holds, so that it
  // reads as behind and its diffs show only its own changes.
  std::optional<std::string> upstream_tip;
  if (auto tips = substrate::base_tips(repo.get(), base)) {
    git_oid sits_on = tips->current;
    git_oid tip{};
    // With base commits A, B, C and a HEAD that forked at B, earlier work records B; a session
    // just started records C.
    if (places.earlier_work && head && git_oid_fromstr(&tip, head->c_str()) == 0 &&
        git_merge_base(&sits_on, repo.get(), &tip, &tips->current) != 0) {
      git_error_clear();
      // Unrelated histories have no merge base, so the base's current tip is restored as the value
      // to record.
      sits_on = tips->current;
    }
    upstream_tip = environment::oid_hex(sits_on);
  }
  auto db = manager.database();
  if (!db) return fail(db.error());
  db::PublishState state;
  state.publish_anchor_oid = anchor;
  state.last_seen_remote_oid = remote_tip;
  state.rewrite_state = "clean";
  // The upstream tip is written only after this write succeeds; an error here ends the call.
  if (auto written = db::write_session_publish_state(*db, session_id, state); !written) return written;
  if (upstream_tip) return db::write_session_upstream_base_tip(*db, session_id, upstream_tip);
  return {};
}

}  // namespace quaverlin::session_registry
