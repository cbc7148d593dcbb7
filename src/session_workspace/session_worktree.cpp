/*
 * Classifies the folder of a session by its HEAD and builds the worktree where none is usable.
 * require_session_worktree and materialize_session_worktree look once without a lock, take the
 * session's lock, look again and only then build. They differ in their answer when there is
 * nothing to give: the first fails, the second mostly returns an empty optional. A worktree these
 * two build is then handed to the file watcher.
 */
#include "session_workspace/session_worktree.hpp"

#include <system_error>

#include "db/sessions.hpp"
#include "environment/kept_repositories.hpp"
#include "environment/repository.hpp"
#include "paths/paths.hpp"
#include "projects/file_sync_manager.hpp"
#include "session_workspace/payload_migration_task.hpp"
#include "session_workspace/session_lookup.hpp"
#include "substrate/ids.hpp"
#include "substrate/worktree/materialize.hpp"

namespace quaverlin::session_workspace {

namespace fs = std::filesystem;

namespace {

// The target of a symbolic HEAD; none for a detached HEAD or no repository.
std::optional<std::string> symbolic_head(const fs::path& worktree) {
  // Asked before every read of the worktree: the repository opened for the
  // last one serves (a ref is read afresh each time).
  auto repo = environment::take_kept_repository(worktree);
  if (!repo) return std::nullopt;
  git_reference* raw = nullptr;
  // The lookup does not resolve HEAD, so the name it points to is found even when that branch has
  // no commit yet.
  if (git_reference_lookup(&raw, repo->get(), "HEAD") != 0) return std::nullopt;
  environment::GitPtr<git_reference> head(raw);
  if (git_reference_type(raw) != GIT_REFERENCE_SYMBOLIC) return std::nullopt;
  const char* target = git_reference_symbolic_target(raw);
  if (target == nullptr) return std::nullopt;
  // Copied because the target text belongs to the reference, which is freed on return.
  return std::string(target);
}

// The status is that of the .git entry itself, so a linked worktree's .git file counts as well as
// a folder. An error counts as no entry.
bool has_git_entry(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  return fs::exists(fs::symlink_status(folder / ".git", ec)) && !ec;
}

// `none` covers a missing folder, one without .git and one whose HEAD passes neither test.
enum class Found { usable, review_only, none };

Found inspect(const fs::path& folder, std::string_view sid) {
  if (!has_git_entry(folder)) return Found::none;
  if (worktree_head_on_session_line(folder, sid)) return Found::usable;
  if (worktree_head_is_review_ref(folder, sid)) return Found::review_only;
  return Found::none;
}

// Callers must rule out `none` first: everything but review_only is answered with the folder.
Result<fs::path> found_or_refused(Found found, const fs::path& folder) {
  if (found == Found::review_only) return fail(AppError::invalid_operation(std::string(kReviewOnlyMessage)));
  return folder;
}

}  // namespace

fs::path session_worktree_folder(std::string_view session_id) {
  return paths::quaverlin_home_dir() / "w" / substrate::short_sid_for(session_id);
}

bool worktree_head_on_session_line(const fs::path& worktree, std::string_view short_sid) {
  return substrate::worktree::worktree_on_session_line(worktree, symbolic_head(worktree), short_sid);
}

// The whole ref name has to match; a HEAD that is not symbolic, or cannot be read, gives false.
bool worktree_head_is_review_ref(const fs::path& worktree, std::string_view short_sid) {
  const auto target = symbolic_head(worktree);
  return target && *target == substrate::worktree::review_ref_name(short_sid);
}

bool is_review_only_session(std::string_view session_id) {
  const std::string sid = substrate::short_sid_for(session_id);
  return worktree_head_is_review_ref(paths::quaverlin_home_dir() / "w" / sid, sid);
}

Result<fs::path> require_session_worktree(app::AppState& state, std::string_view session_id) {
  const std::string sid = substrate::short_sid_for(session_id);
  const fs::path home = paths::quaverlin_home_dir();
  const fs::path folder = home / "w" / sid;
  // An existing worktree is answered here without the lock, and without asking whether the
  // registry or the database knows the session.
  if (const auto found = inspect(folder, sid); found != Found::none) return found_or_refused(found, folder);

  auto guard = state.worktree_locks().lock(sid);
  // Another caller may have finished the build while this one waited for the lock.
  if (const auto found = inspect(folder, sid); found != Found::none) return found_or_refused(found, folder);
  auto session = find_session(state, session_id);
  if (!session) return fail(session.error());
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, session->project_id);
  if (!project) return fail(AppError::not_found("Project " + session->project_id + " not found"));
  if (!project->clone_url || project->clone_url->empty()) {
    return fail(AppError::not_found("Project " + session->project_id +
                                    " has no clone URL; substrate worktree cannot be materialized"));
  }
  // Reached only when the worktree has to be built, whereas materialize_session_worktree schedules
  // on every call for a git-backed project. The task is detached, so the build does not wait for
  // it.
  schedule_recording_payload_migration(state.runtime(), project->path, folder, sid);
  auto made = substrate::worktree::ensure_session_worktree(project->path, home, sid);
  if (!made) {
    if (made.error().kind == substrate::worktree::SubstrateWorktreeError::Kind::no_substrate_refs) {
      return fail(AppError::not_found("Session " + std::string(session_id) + " has no substrate refs on this device"));
    }
    return fail(AppError::internal("substrate worktree materialize failed: " + made.error().message));
  }
  // Only the call that built the worktree gets here; the earlier returns leave the watcher alone.
  projects::watch_new_session_worktree(state, session->project_id, project->path);
  return *made;
}

Result<std::optional<fs::path>> materialize_session_worktree(app::AppState& state, std::string_view session_id,
                                                            const db::Project& project) {
  const std::string sid = substrate::short_sid_for(session_id);
  const fs::path home = paths::quaverlin_home_dir();
  const fs::path folder = home / "w" / sid;
  const bool git_backed = project.clone_url && !project.clone_url->empty() && !project.path.empty();
  if (git_backed) schedule_recording_payload_migration(state.runtime(), project.path, folder, sid);
  // The outer optional says whether the folder settles the question, the inner one is the answer.
  // Usable gives a path, review_only gives a set outer with an empty inner, which the caller gets
  // as "no worktree", and `none` leaves the outer empty so that the function goes on.
  auto settled = [&]() -> std::optional<std::optional<fs::path>> {
    switch (inspect(folder, sid)) {
      case Found::usable: return std::optional<fs::path>(folder);
      case Found::review_only: return std::optional<fs::path>{};
      case Found::none: return std::nullopt;
    }
    return std::nullopt;
  };
  if (auto found = settled()) return *found;
  // Comes after the first look, so a worktree already on disk is still answered for a project
  // without clone URL.
  if (!git_backed) return std::optional<fs::path>{};
  auto guard = state.worktree_locks().lock(sid);
  if (auto found = settled()) return *found;
  // A session deleted since the caller found it keeps its worktree removed:
  // the deletion's removal takes this lock too, and comes first or after.
  if (auto db = state.db().try_get()) {
    // A failed query stops the build, since the session might be deleted; with no database at hand
    // the check is skipped.
    auto deleted = db::fetch_deleted_session_row(*db->pool, session_id);
    if (!deleted) return fail(deleted.error());
    if (*deleted) return fail(AppError::not_found("Session " + std::string(session_id) + " was deleted"));
  }
  auto made = substrate::worktree::ensure_session_worktree(project.path, home, sid);
  if (!made) {
    if (made.error().kind == substrate::worktree::SubstrateWorktreeError::Kind::no_substrate_refs) {
      // Missing refs are an ordinary empty answer here, where require_session_worktree reports
      // not_found.
      return std::optional<fs::path>{};
    }
    return fail(AppError::internal("materialize_session_worktree failed: " + made.error().message));
  }
  projects::watch_new_session_worktree(state, project.id, project.path);
  return std::optional<fs::path>(*made);
}

// Calls ensure_session_worktree every time, with no look at the folder first, no refusal of
// review-only worktrees and no watcher started. `short_sid` must already be the short form: it is
// the lock's key as it stands, and only the same key keeps this build apart from those of the two
// functions above.
Result<fs::path> materialize_substrate_worktree_locked(app::AppState& state, const fs::path& bare,
                                                      std::string_view short_sid) {
  auto guard = state.worktree_locks().lock(std::string(short_sid));
  auto made = substrate::worktree::ensure_session_worktree(bare, paths::quaverlin_home_dir(), short_sid);
  if (!made) return fail(AppError::internal("substrate open: materialize worktree failed: " + made.error().message));
  return *made;
}

// An empty answer does not tell a repository that failed to open from a ref that did not resolve.
std::optional<std::string> read_session_published_oid(const fs::path& bare, std::string_view short_sid) {
  auto repo = environment::open_repository(bare);
  if (!repo) return std::nullopt;
  auto id = environment::resolve_ref_oid(repo->get(), "refs/quaverlin/sessions/" + std::string(short_sid) + "/published");
  if (!id) return std::nullopt;
  return environment::oid_hex(*id);
}

}  // namespace quaverlin::session_workspace
