/*
 * Puts a session worktree onto another commit: restore_worktree_to_checkpoint starts a new line
 * there, switch_worktree_line attaches to an existing one. Both take the session write lock,
 * capture uncommitted work, build a rollback from that capture, run the caller's hook, check the
 * target out, and move HEAD last. The capture index opened during the capture is moved into
 * checkout_target, which uses it up. Errors before the checkout return directly; from the checkout
 * on, they go through roll_restore_back with the same rollback and the folder of moved files.
 */
#include "substrate/worktree/restore.hpp"

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "substrate/ids.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/stage_worktree.hpp"
#include "substrate/worktree/checkout.hpp"
#include "substrate/worktree/checkpoint_staging.hpp"
#include "substrate/worktree/materialize.hpp"
#include "substrate/worktree/restore_rollback.hpp"
#include "substrate/worktree/staging.hpp"
#include "substrate/worktree/wip.hpp"

namespace quaverlin::substrate::worktree {

namespace fs = std::filesystem;
using environment::GitPtr;
using E = SubstrateWorktreeError;

namespace {

// The checkout compares the disk with the capture index the WIP capture
// has just written, whose file times are the disk's: the user's index need
// not say what is on disk (checkpoints leave it as the user had it), and a
// file it lacks would be written again, whatever its size. The user's index
// then holds `index_tree` (the target's tree, or the staging its capture
// saw), with the file times the checkout left. `rollback` names what the
// capture found on disk; where the capture read every file to the end, only
// the paths where the target differs from it are looked at. `moved_to`
// names the folder the ignored files in the way went to, failed or not.
WorktreeResult<void> checkout_target(git_repository* wt, std::string_view sid, const git_oid& target,
                                     const std::optional<KeptStaging>& staging, const WorktreeRollback& rollback,
                                     const std::optional<WipCapture>& captured,
                                     std::optional<CaptureIndexHandle> capture, const char* find_label,
                                     const char* checkout_label, std::optional<fs::path>& moved_to) {
  // When the capture handed over no index, one is opened here. If that gives none either, the
  // checkout runs through the worktree's own repository and its index.
  if (!capture) capture = open_capture_index(wt);
  git_repository* through = capture ? capture->repository.get() : wt;
  git_commit* commit = nullptr;
  if (int rc = git_commit_lookup(&commit, through, &target); rc != 0) return worktree_fail(E::git(find_label, sid, rc));
  GitPtr<git_commit> owned(commit);
  // A null tree here means the disk's content is not known for certain, which selects the full
  // forced checkout below instead of the one limited to changed paths.
  const auto on_disk = capture ? tree_found_on_disk(through, rollback, captured) : GitPtr<git_tree>{};
  std::string screen_error;
  const int rc = on_disk ? checkout_forced_over_capture(through, reinterpret_cast<const git_object*>(commit), on_disk.get(),
                                                        screen_error, moved_to)
                         : checkout_captured_forced(through, reinterpret_cast<const git_object*>(commit), screen_error, moved_to);
  if (rc != 0) {
    // A filled `screen_error` with -1 holds the checkout's own message, so it is reported as text;
    // other failures are reported by their library code.
    if (rc == -1 && !screen_error.empty()) return worktree_fail(E::git_text(checkout_label, sid, screen_error));
    return worktree_fail(E::git(checkout_label, sid, rc));
  }
  // Written before the user's index: write_user_index looks up when the capture index file was
  // written and takes file times from it, so that file has to describe the finished checkout
  // first.
  if (capture) {
    if (int rc2 = keep_capture_index_at(capture->repository.get(), *git_commit_tree_id(commit)); rc2 != 0) {
      return worktree_fail(E::git("write the capture index (restore)", sid, rc2));
    }
  }
  // With a kept staging the user's index can differ from the files just checked out: if the
  // checkpoint had a.txt edited and staged at an older version, the files hold the edit and the
  // index the older version. Without one, index and target agree.
  const git_oid index_tree = staging ? staging->tree : *git_commit_tree_id(commit);
  if (int rc2 = write_user_index(wt, index_tree, capture ? capture->index.get() : nullptr,
                                 staging ? staging->intended : std::vector<IntendedEntry>{});
      rc2 != 0) {
    return worktree_fail(E::git("write the index (restore)", sid, rc2));
  }
  return {};
}

}  // namespace

GitPtr<git_tree> tree_found_on_disk(git_repository* capture_repo, const WorktreeRollback& rollback,
                                    const std::optional<WipCapture>& captured) {
  // A null result is an ordinary answer in this function, not a failure: the caller then uses the
  // full checkout. The library error is cleared below for the same reason, so that it does not
  // linger and get reported for something else.
  if (captured && !captured->still_changing.empty()) return {};
  git_commit* files = nullptr;
  if (git_commit_lookup(&files, capture_repo, &rollback.files) != 0) {
    git_error_clear();
    return {};
  }
  GitPtr<git_commit> owned(files);
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, files) != 0) {
    git_error_clear();
    return {};
  }
  return GitPtr<git_tree>(tree);
}

// Call this after the capture and before the checkout. The index bytes are read during the call,
// so a later call would record the index the checkout has already altered.
WorktreeResult<WorktreeRollback> worktree_rollback_for(git_repository* wt, std::string_view sid,
                                                       const std::optional<WipCapture>& captured) {
  git_oid files{};
  // The capture's commit holds the uncommitted work; HEAD stands in for it when nothing was
  // captured. Resolving HEAD follows it to a commit id, so a HEAD whose branch has no commit yet
  // fails here, before the disk is touched.
  if (captured) {
    if (int rc = git_oid_fromstr(&files, captured->commit_hex.c_str()); rc != 0) {
      return worktree_fail(E::git("parse wip id (restore)", sid, rc));
    }
  } else if (int rc = git_reference_name_to_id(&files, wt, "HEAD"); rc != 0) {
    return worktree_fail(E::git("resolve HEAD (restore)", sid, rc));
  }
  auto rollback = prepare_worktree_rollback(wt, files);
  if (!rollback) return worktree_fail(E::git_text("read the index (restore)", sid, "the index could not be read"));
  return std::move(*rollback);
}

WorktreeResult<void> attach_new_line(git_repository* bare, git_repository* wt, std::string_view sid,
                                     std::string_view line_id, const git_oid& at, std::string_view what) {
  const std::string line_ref = line_ref_name(sid, line_id);
  git_reference* ref = nullptr;
  const std::string created = fmt::format("{}: new line ref", what);
  // Force is 0, so an id whose ref already exists gives an error instead of moving that line.
  if (int rc = git_reference_create(&ref, bare, line_ref.c_str(), &at, 0, created.c_str()); rc != 0) {
    return worktree_fail(E::git("create new line ref", sid, rc));
  }
  git_reference_free(ref);
  const std::string moved = fmt::format("{}: HEAD -> new line", what);
  // Force is 1 because HEAD already exists. It is stored as a symbolic ref to the line, so later
  // commits made on HEAD advance the line.
  if (int rc = git_reference_symbolic_create(&ref, wt, "HEAD", line_ref.c_str(), 1, moved.c_str()); rc != 0) {
    // The first handle is already freed, so the ref is looked up again to delete it. The result of
    // this cleanup is not reported: the caller gets the `rc` of the HEAD move.
    if (git_reference_lookup(&ref, bare, line_ref.c_str()) == 0) {
      git_reference_delete(ref);
      git_reference_free(ref);
    }
    return worktree_fail(E::git("reference_symbolic (restore HEAD -> new line)", sid, rc));
  }
  git_reference_free(ref);
  return {};
}

WorktreeResult<std::string> restore_worktree_to_checkpoint(const fs::path& bare, const fs::path& root,
                                                           std::string_view sid, std::string_view target_hex,
                                                           std::optional<fs::path>* recovery_folder,
                                                           std::optional<SessionWriteLock>* held,
                                                           const BeforeCheckout& before_checkout) {
  const fs::path dir = session_worktree_dir(root, sid);
  auto wt = environment::open_work_tree_at(dir);
  if (!wt) return worktree_fail(E::open_bare_repo(dir, wt.error().text()));
  // The lock is keyed by the repository's common directory, which linked worktrees share, plus the
  // session id. switch_worktree_line builds its lock from the same two values, so the two exclude
  // each other within a session.
  auto lock = SessionWriteLock::acquire(environment::git_text(git_repository_commondir(wt->get())), sid);
  if (!lock) return worktree_fail(E::git_text("session write lock", sid, lock.error().text()));
  git_oid target{};
  git_commit* commit = nullptr;
  // The view need not end in NUL, hence the explicit length. A shortened id is padded with zeros
  // by the library, so it normally parses and then fails the lookup: full ids are expected.
  int rc = git_oid_fromstrn(&target, target_hex.data(), target_hex.size());
  if (rc == 0) rc = git_commit_lookup(&commit, wt->get(), &target);
  if (rc != 0) return worktree_fail(E::git("find_commit (restore target)", sid, rc));
  // The lookup only proves that the target exists before a capture is taken; checkout_target looks
  // the commit up again through the repository it checks out with.
  git_commit_free(commit);
  std::optional<CaptureIndexHandle> capture;
  auto captured = capture_wip(wt->get(), sid, std::nullopt, std::nullopt, false, &capture);
  if (!captured) return worktree_fail(captured.error());
  if (*captured) {
    logging::logger("quaverlin_lib::substrate::worktree")
        ->info("substrate restore: captured WIP refs/quaverlin/wip/{}/{} before restoring", sid, (*captured)->wip_id);
  }
  auto bare_repo = environment::open_repository(bare);
  if (!bare_repo) return worktree_fail(E::open_bare_repo(bare, bare_repo.error().text()));
  auto rollback = worktree_rollback_for(wt->get(), sid, *captured);
  if (!rollback) return worktree_fail(rollback.error());
  // The hook sees the finished capture and rollback while the worktree's files are still as the
  // capture left them.
  if (before_checkout) before_checkout(*captured, *rollback);
  // The files first: the line and HEAD move only once the worktree holds
  // the target, and a checkout that fails puts back what was there. The
  // staging the checkpoint saw comes back with its files.
  // Ignored files moved out of the way are in no capture: a failure
  // puts them back too.
  const auto staged = checkpoint_staging(bare_repo->get(), sid, target);
  // Declared outside the call because checkout_target may fill it and still fail; the rollback
  // then needs the folder to bring the ignored files back.
  std::optional<fs::path> moved_to;
  if (auto r = checkout_target(wt->get(), sid, target, staged, *rollback, *captured, std::move(capture),
                               "find_object (restore target)", "checkout_tree (restore)", moved_to);
      !r) {
    return worktree_fail(roll_restore_back(wt->get(), *rollback, sid, r.error(), moved_to));
  }
  const std::string line_id = new_short_sid();
  // The files are already the target's here, so a failed attach has to undo the checkout too, not
  // just the new ref.
  if (auto r = attach_new_line(bare_repo->get(), wt->get(), sid, line_id, target, "substrate restore"); !r) {
    return worktree_fail(roll_restore_back(wt->get(), *rollback, sid, r.error(), moved_to));
  }
  // Both outputs are set on success alone. After a failure the caller learns of a remaining folder
  // through the error text.
  if (recovery_folder != nullptr) *recovery_folder = moved_to;
  // Moving the lock out keeps it held past the return; with no `held`, it ends with this function.
  if (held != nullptr) held->emplace(std::move(*lock));
  return line_id;
}

WorktreeResult<void> switch_worktree_line(const fs::path& bare, const fs::path& root, std::string_view sid,
                                          const std::string& line_ref, const BeforeCheckout& before_checkout) {
  // Checked before anything is opened or locked, so a ref of another session is refused without a
  // capture being taken.
  if (!std::string_view(line_ref).starts_with(lines_prefix(sid))) {
    return worktree_fail(E::git_text("validate line ref for switch", sid, "line ref does not belong to this session"));
  }
  const fs::path dir = session_worktree_dir(root, sid);
  auto wt = environment::open_work_tree_at(dir);
  if (!wt) return worktree_fail(E::open_bare_repo(dir, wt.error().text()));
  auto bare_repo = environment::open_repository(bare);
  if (!bare_repo) return worktree_fail(E::open_bare_repo(bare, bare_repo.error().text()));
  // The tip is resolved under the lock, so another holder of this session's lock cannot move the
  // line between the read and the checkout.
  auto lock = SessionWriteLock::acquire(environment::git_text(git_repository_commondir(wt->get())), sid);
  if (!lock) return worktree_fail(E::git_text("session write lock", sid, lock.error().text()));
  git_oid tip{};
  if (int rc = git_reference_name_to_id(&tip, bare_repo->get(), line_ref.c_str()); rc != 0) {
    return worktree_fail(E::git("resolve target line ref", sid, rc));
  }
  std::optional<CaptureIndexHandle> capture;
  auto captured = capture_wip(wt->get(), sid, std::nullopt, std::nullopt, false, &capture);
  if (!captured) return worktree_fail(captured.error());
  auto rollback = worktree_rollback_for(wt->get(), sid, *captured);
  if (!rollback) return worktree_fail(rollback.error());
  if (before_checkout) before_checkout(*captured, *rollback);
  std::optional<fs::path> moved_to;
  // No staging is passed, so the user's index ends up at the tip's tree: changes that were staged
  // before the switch are not staged afterwards.
  if (auto r = checkout_target(wt->get(), sid, tip, std::nullopt, *rollback, *captured, std::move(capture),
                               "find_object (line tip)", "checkout_tree (line tip)", moved_to);
      !r) {
    return worktree_fail(roll_restore_back(wt->get(), *rollback, sid, r.error(), moved_to));
  }
  git_reference* ref = nullptr;
  // HEAD is pointed at the line by name and the line ref itself is not written. Until this
  // succeeds HEAD still names the old line, so rolling the files back is enough.
  if (int rc = git_reference_symbolic_create(&ref, wt->get(), "HEAD", line_ref.c_str(), 1,
                                             "substrate restore: HEAD -> stale line for base update");
      rc != 0) {
    return worktree_fail(
        roll_restore_back(wt->get(), *rollback, sid, E::git("reference_symbolic (switch HEAD -> line)", sid, rc), moved_to));
  }
  git_reference_free(ref);
  return {};
}

}  // namespace quaverlin::substrate::worktree
