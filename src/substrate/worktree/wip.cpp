/*
 * Saves a session worktree's uncommitted files as a commit on top of HEAD, kept alive by a ref of
 * its own, and later lays such a commit back over the worktree as uncommitted changes on a new
 * line. A capture goes from tree to commit to payload to ref to staging, so a ref appears only
 * once what it stands for is written. A restore first captures what is there now and builds a
 * rollback from it, then checks out files, rewrites the index and moves HEAD last. The repository
 * overload of capture_wip takes no lock itself; capture_session_wip and the restores hold the
 * session write lock around it. Failures come back as result values, while trouble with staging,
 * notes or used-up refs costs only that extra.
 */
#include "substrate/worktree/wip.hpp"

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "files/atomic_write.hpp"
#include "files/read_file.hpp"
#include "logging/logger.hpp"
#include "substrate/ids.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/stage_worktree.hpp"
#include "substrate/worktree/checkout.hpp"
#include "substrate/worktree/materialize.hpp"
#include "substrate/worktree/restore.hpp"
#include "substrate/worktree/staging.hpp"
#include "substrate/zorv/payload_commit.hpp"

namespace quaverlin::substrate::worktree {

namespace fs = std::filesystem;
using environment::GitPtr;
using environment::oid_hex;
using E = SubstrateWorktreeError;

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::substrate::worktree";

// Gives an empty string for text that is all whitespace, which wip_message relies on to treat a
// blank title or description as absent.
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// Title "  fix  " with no description gives "fix", a blank line and "Quaverlin-Kind: wip"; a blank
// title becomes "wip". The kind line stays in a last paragraph of its own, where git looks for
// trailers, even when a description comes before it.
std::string wip_message(const std::optional<std::string>& title, const std::optional<std::string>& description) {
  std::string subject = title ? trimmed(*title) : std::string();
  if (subject.empty()) subject = "wip";
  const std::string body = description ? trimmed(*description) : std::string();
  if (body.empty()) return subject + "\n\nQuaverlin-Kind: wip\n";
  return subject + "\n\n" + body + "\n\nQuaverlin-Kind: wip\n";
}

// Looks for a capture of this session with the same first parent and the same tree, so that
// capturing unchanged files twice gives one commit. The message is not compared: a reused capture
// keeps the title and description it was first given. Refs that cannot be peeled to a commit are
// passed over, and only a failure to start the listing is an error.
WorktreeResult<std::optional<WipCapture>> find_reusable_wip(git_repository* repo, std::string_view sid,
                                                            const git_oid& parent, const git_oid& tree) {
  git_reference_iterator* raw = nullptr;
  if (int rc = git_reference_iterator_glob_new(&raw, repo, wip_glob(sid).c_str()); rc != 0) {
    return worktree_fail(E::git("references_glob(existing wip)", sid, rc));
  }
  GitPtr<git_reference_iterator> it(raw);
  const std::string prefix = wip_prefix(sid);
  git_reference* ref = nullptr;
  int rc = 0;
  while ((rc = git_reference_next(&ref, it.get())) != GIT_ITEROVER) {
    if (rc != 0) continue;
    GitPtr<git_reference> owned(ref);
    // The name, and the id cut from it below, are views into the reference, so they hold only for
    // this turn of the loop; the id is copied into the result before the reference is freed.
    const std::string_view name = git_reference_name(ref);
    if (!name.starts_with(prefix)) continue;
    const auto id = name.substr(prefix.size());
    // An id is exactly one segment below the prefix: a remainder such as "a/b", or an empty one,
    // is not a capture of this session.
    if (id.empty() || id.find('/') != std::string_view::npos) continue;
    git_object* obj = nullptr;
    if (git_reference_peel(&obj, ref, GIT_OBJECT_COMMIT) != 0) continue;
    GitPtr<git_object> commit(obj);
    auto* c = reinterpret_cast<git_commit*>(obj);
    // A root commit has no parent id to compare, and reading parent 0 of it below would give a
    // null pointer.
    if (git_commit_parentcount(c) == 0) continue;
    // Both must match: the same tree on another parent is a different set of changes, and would
    // restore onto the wrong base.
    if (git_oid_equal(git_commit_parent_id(c, 0), &parent) && git_oid_equal(git_commit_tree_id(c), &tree)) {
      return std::optional<WipCapture>(WipCapture{std::string(id), oid_hex(*git_commit_id(c))});
    }
  }
  return std::optional<WipCapture>{};
}

// The staging beside a capture, kept for its restore; nothing staged keeps nothing.
void record_user_index(git_repository* repo, std::string_view sid, const std::string& wip_id, const git_commit* parent) {
  // The parent's tree is the "nothing staged" case: an index equal to it holds no staged change
  // worth keeping.
  keep_user_staging(repo, wip_index_ref_name(sid, wip_prefix(sid) + wip_id), parent, *git_commit_tree_id(parent));
}

// The staging kept beside one of `wip_refs`, when there is one, for the
// restore of `restored` on `parent`: a capture a base update rewrote into
// `restored` has its staging moved onto the rewrite, whose parent it was
// not recorded on.
std::optional<KeptStaging> kept_user_index(git_repository* repo, std::string_view sid,
                                           const std::vector<std::string>& wip_refs, const git_commit* restored,
                                           const git_commit* parent) {
  // The first ref with a staging beside it decides the result; later refs are not tried, even when
  // that staging cannot be moved.
  for (const auto& wip_ref : wip_refs) {
    auto kept = kept_staging(repo, wip_index_ref_name(sid, wip_ref));
    if (!kept) continue;
    const auto captured = peel_ref_name(repo, wip_ref);
    // The staging fits as it is when the ref still names the commit being restored, and is also
    // taken as it is when the ref can no longer be resolved. Any other commit means the two were
    // built on different captures, and the staging has to be carried over.
    if (!captured || git_oid_equal(&*captured, git_commit_id(restored))) return kept;
    git_commit* raw = nullptr;
    // Without the captured commit and its parent there is no base to carry the staging from. The
    // result is then empty, the caller falls back to the parent's tree, and the library's error is
    // cleared because this is not reported as a failure.
    if (git_commit_lookup(&raw, repo, &*captured) != 0 || git_commit_parentcount(raw) == 0) {
      git_commit_free(raw);
      git_error_clear();
      return std::nullopt;
    }
    // The parent id points into the commit, so it has to be read before the commit is freed. The
    // pair is base first, capture second, here and for the target of the move.
    const CaptureOnBase before{*git_commit_parent_id(raw, 0), *captured};
    git_commit_free(raw);
    return staging_moved_onto(repo, sid, *kept, before, {*git_commit_id(parent), *git_commit_id(restored)});
  }
  return std::nullopt;
}

// The worktree's session-state folder as the payload of the capture
// `commit`: written before its ref, so that a capture that can be found is
// always complete; over the payload it had when it is reused.
WorktreeResult<void> write_wip_payload(git_repository* repo, std::string_view sid, const git_oid& commit) {
  const char* workdir = git_repository_workdir(repo);
  // A bare repository has no working directory and so no session-state folder to take a payload
  // from.
  if (workdir == nullptr) return worktree_fail(E::payload_ref(sid));
  // The metadata, which names the commit and the kind "wip", is written into the worktree before
  // the payload is committed from that same worktree. If either step fails, a new capture gets no
  // ref.
  if (auto r = zorv::write_payload_metadata(workdir, oid_hex(commit), "wip"); !r) {
    return worktree_fail(E::hydrate(sid, r.error().display()));
  }
  if (auto r = zorv::commit_session_payload(workdir, sid, commit); !r) {
    return worktree_fail(E::hydrate(sid, r.error().display()));
  }
  return {};
}

WorktreeResult<environment::Repository> open_worktree_repo(const fs::path& root, std::string_view sid) {
  const fs::path dir = session_worktree_dir(root, sid);
  auto repo = environment::open_work_tree_at(dir);
  if (!repo) return worktree_fail(E::open_bare_repo(dir, repo.error().text()));
  return std::move(*repo);
}

// The lock is taken in the common git directory, which linked worktrees of one repository share,
// so holders meet at the same lock whichever worktree they opened.
WorktreeResult<SessionWriteLock> lock_session(git_repository* repo, std::string_view sid) {
  auto lock = SessionWriteLock::acquire(environment::git_text(git_repository_commondir(repo)), sid);
  if (!lock) return worktree_fail(E::git_text("session write lock", sid, lock.error().text()));
  return std::move(*lock);
}

}  // namespace

// True asks for a capture even when no file differs from HEAD; false leaves such a worktree
// uncaptured.
WorktreeResult<std::optional<WipCapture>> capture_wip(git_repository* repo, std::string_view sid,
                                                      std::optional<std::string> title,
                                                      std::optional<std::string> description,
                                                      bool keep_terminal_state,
                                                      std::optional<CaptureIndexHandle>* capture_index) {
  return capture_wip(repo, sid, std::move(title), std::move(description),
                     keep_terminal_state ? WipTerminalState::kept : WipTerminalState::as_before, capture_index);
}

// An empty result means there was nothing to capture, not a failure. With the tree equal to the
// parent's, only `kept` goes on and makes a commit with that same tree, for its payload alone.
// With a different tree, an earlier capture is reused when one matches, and its payload is
// rewritten unless the state is `as_before`.
WorktreeResult<std::optional<WipCapture>> capture_wip(git_repository* repo, std::string_view sid,
                                                      std::optional<std::string> title,
                                                      std::optional<std::string> description,
                                                      WipTerminalState terminal_state,
                                                      std::optional<CaptureIndexHandle>* capture_index) {
  git_reference* head_raw = nullptr;
  git_object* parent_obj = nullptr;
  // A repository with no commit yet fails here, since a capture needs a parent to be restored
  // onto.
  if (int rc = git_repository_head(&head_raw, repo); rc != 0) return worktree_fail(E::git("head peel_to_commit (wip parent)", sid, rc));
  GitPtr<git_reference> head(head_raw);
  if (int rc = git_reference_peel(&parent_obj, head.get(), GIT_OBJECT_COMMIT); rc != 0) {
    return worktree_fail(E::git("head peel_to_commit (wip parent)", sid, rc));
  }
  GitPtr<git_commit> parent(reinterpret_cast<git_commit*>(parent_obj));
  git_tree* parent_tree_raw = nullptr;
  if (int rc = git_commit_tree(&parent_tree_raw, parent.get()); rc != 0) return worktree_fail(E::git("parent.tree (wip)", sid, rc));
  GitPtr<git_tree> parent_tree(parent_tree_raw);
  // Through the capture index: the user's index is recorded beside the
  // capture, never rewritten.
  auto captured = capture_worktree_tree(repo, OversizedFiles::kept);
  if (!captured) return worktree_fail(E::git_text("add_all (wip)", sid, captured.error()));
  // Handed over before the early returns below, so the caller gets the capture index even when
  // nothing is captured. This moves the repository and index out of `captured`; after it only the
  // tree and the list of changing files may be used.
  if (capture_index != nullptr) {
    *capture_index = CaptureIndexHandle{std::move(captured->repository), std::move(captured->index)};
  }
  for (const auto& path : captured->still_changing) {
    logging::logger(kLogTarget)->warn("substrate wip capture: {} was still changing; its last read is kept", path);
  }
  const git_oid tree_id = captured->tree;
  const bool code_unchanged = git_oid_equal(&tree_id, git_tree_id(parent_tree.get()));
  if (code_unchanged && terminal_state != WipTerminalState::kept) return std::optional<WipCapture>{};
  // A capture of terminal state alone is never reused: its payload is newer.
  if (!code_unchanged) {
    auto reusable = find_reusable_wip(repo, sid, *git_commit_id(parent.get()), tree_id);
    if (!reusable) return worktree_fail(reusable.error());
    if (*reusable) {
      // The same files, with terminal state newer than the capture's
      // payload (written since, then into the folder for this capture): the
      // capture takes it, else the folder's next replacement loses it.
      if (terminal_state != WipTerminalState::as_before) {
        git_oid reused{};
        if (int rc = git_oid_fromstr(&reused, (*reusable)->commit_hex.c_str()); rc != 0) {
          return worktree_fail(E::git("reused wip commit", sid, rc));
        }
        if (auto r = write_wip_payload(repo, sid, reused); !r) return worktree_fail(r.error());
      }
      // The files match the earlier capture, but the user may have staged differently since, so
      // the staging is recorded again under the reused id.
      record_user_index(repo, sid, (*reusable)->wip_id, parent.get());
      (*reusable)->still_changing = captured->still_changing;
      return reusable;
    }
  }
  git_tree* tree_raw = nullptr;
  if (int rc2 = git_tree_lookup(&tree_raw, repo, &tree_id); rc2 != 0) return worktree_fail(E::git("find_tree (wip)", sid, rc2));
  GitPtr<git_tree> tree(tree_raw);
  auto signature = repository_signature(repo);
  if (!signature) return worktree_fail(E::git_text("signature (wip)", sid, "no signature could be built"));
  const std::string message = wip_message(title, description);
  git_oid commit{};
  const git_commit* parents[] = {parent.get()};
  // No ref name is passed, so only the commit object is written: HEAD and its branch stay where
  // they are and the user's changes remain uncommitted.
  if (int rc2 = git_commit_create(&commit, repo, nullptr, signature.get(), signature.get(), nullptr, message.c_str(),
                                  tree.get(), 1, parents);
      rc2 != 0) {
    return worktree_fail(E::git("commit (wip)", sid, rc2));
  }
  // A failure here leaves a commit that no capture ref names, so neither the listing nor
  // find_reusable_wip can come upon a capture without its payload.
  if (auto r = write_wip_payload(repo, sid, commit); !r) return worktree_fail(r.error());
  const std::string commit_hex = oid_hex(commit);
  const std::string wip_id = new_short_sid();
  git_reference* ref = nullptr;
  // Created without force: if the new short id is already taken, the call fails instead of moving
  // another capture's ref.
  if (int rc2 = git_reference_create(&ref, repo, (wip_prefix(sid) + wip_id).c_str(), &commit, 0,
                                     "substrate restore: wip capture");
      rc2 != 0) {
    return worktree_fail(E::git("create wip ref", sid, rc2));
  }
  git_reference_free(ref);
  record_user_index(repo, sid, wip_id, parent.get());
  return std::optional<WipCapture>(WipCapture{wip_id, commit_hex, captured->still_changing});
}

WorktreeResult<std::optional<WipCapture>> capture_session_wip(const fs::path& root, std::string_view sid,
                                                              std::optional<std::string> title,
                                                              std::optional<std::string> description,
                                                              bool keep_terminal_state) {
  return capture_session_wip(root, sid, std::move(title), std::move(description),
                             keep_terminal_state ? WipTerminalState::kept : WipTerminalState::as_before);
}

WorktreeResult<std::optional<WipCapture>> capture_session_wip(const fs::path& root, std::string_view sid,
                                                              std::optional<std::string> title,
                                                              std::optional<std::string> description,
                                                              WipTerminalState terminal_state) {
  // The repository is opened before locking because the lock's place is read from it. The lock is
  // then held until the capture returns.
  auto repo = open_worktree_repo(root, sid);
  if (!repo) return worktree_fail(repo.error());
  auto lock = lock_session(repo->get(), sid);
  if (!lock) return worktree_fail(lock.error());
  return capture_wip(repo->get(), sid, std::move(title), std::move(description), terminal_state);
}

WorktreeResult<std::vector<std::string>> find_session_wip_ref(const fs::path& bare, std::string_view sid,
                                                              std::string_view commit_hex) {
  auto repo = environment::open_repository(bare);
  if (!repo) return worktree_fail(E::open_bare_repo(bare, repo.error().text()));
  git_oid commit{};
  // Text that is not hex counts as "no such capture" rather than an error. The id must be
  // complete: the library fills a shorter one with zeros, so "abc1" becomes abc1 followed by zeros
  // and will not match the capture it abbreviates.
  if (git_oid_fromstrn(&commit, commit_hex.data(), commit_hex.size()) != 0) return std::vector<std::string>{};
  return find_session_wip_ref(repo->get(), sid, commit);
}

// Returns the names of all refs in the session's capture listing that point straight at `commit`,
// since more than one may. Refs are not peeled, and a symbolic ref, which has no target id, is
// skipped.
WorktreeResult<std::vector<std::string>> find_session_wip_ref(git_repository* repo, std::string_view sid,
                                                              const git_oid& commit) {
  std::vector<std::string> out;
  git_reference_iterator* raw = nullptr;
  if (int rc = git_reference_iterator_glob_new(&raw, repo, wip_glob(sid).c_str()); rc != 0) {
    return worktree_fail(E::git("references_glob(wip)", sid, rc));
  }
  GitPtr<git_reference_iterator> it(raw);
  git_reference* ref = nullptr;
  int rc = 0;
  while ((rc = git_reference_next(&ref, it.get())) != GIT_ITEROVER) {
    if (rc != 0) continue;
    GitPtr<git_reference> owned(ref);
    const git_oid* target = git_reference_target(ref);
    if (target != nullptr && git_oid_equal(target, &commit)) out.emplace_back(git_reference_name(ref));
  }
  return out;
}

// Gives an empty result when the session has no capture at `commit_hex`. Otherwise the restore is
// done by restore_checkpoint_as_uncommitted, with the found refs passed as places to look for
// staging and none passed to be deleted.
WorktreeResult<std::optional<std::string>> restore_wip_as_uncommitted(const fs::path& bare, const fs::path& root,
                                                                      std::string_view sid,
                                                                      std::string_view commit_hex,
                                                                      std::optional<fs::path>* recovery_folder,
                                                                      std::optional<SessionWriteLock>* held,
                                                                      const BeforeCheckout& before_checkout) {
  auto refs = find_session_wip_ref(bare, sid, commit_hex);
  if (!refs) return worktree_fail(refs.error());
  if (refs->empty()) return std::optional<std::string>{};
  // The capture stays listed (and can be merged, forked or restored again);
  // only its files come back.
  std::optional<SessionWriteLock> lock;
  auto line =
      restore_checkpoint_as_uncommitted(bare, root, sid, commit_hex, *refs, {}, recovery_folder, &lock, before_checkout);
  if (!line) return worktree_fail(line.error());
  // The note is written while the lock from the restore is still held in `lock`, so another holder
  // cannot move the line between the restore and the reading of its tip. If the worktree or the
  // tip cannot be read, the restore still stands and only the note is missing.
  if (auto wt = open_worktree_repo(root, sid)) {
    if (auto tip = peel_ref_name(wt->get(), line_ref_name(sid, *line))) {
      note_restored_wip(wt->get(), line_ref_name(sid, *line), *tip, commit_hex);
    }
  }
  // The lock passes on to a caller that asked for it, who can go on working before others get in;
  // otherwise it is released on return.
  if (held != nullptr && lock) held->emplace(std::move(*lock));
  return std::optional<std::string>(std::move(*line));
}

// Leaves HEAD on a new line at the target's parent with the target's files on disk, so that the
// difference shows as uncommitted work. Up to the rollback being ready, errors return directly
// because no file was overwritten; from the first object lookup after it, they go through
// `put_back`. On success the result is the new line's id, not its full ref name.
WorktreeResult<std::string> restore_checkpoint_as_uncommitted(const fs::path& bare, const fs::path& root,
                                                              std::string_view sid, std::string_view commit_hex,
                                                              const std::vector<std::string>& wip_refs,
                                                              const std::vector<std::string>& refs_to_consume,
                                                              std::optional<fs::path>* recovery_folder,
                                                              std::optional<SessionWriteLock>* held,
                                                              const BeforeCheckout& before_checkout) {
  auto wt = open_worktree_repo(root, sid);
  if (!wt) return worktree_fail(wt.error());
  auto lock = lock_session(wt->get(), sid);
  if (!lock) return worktree_fail(lock.error());
  git_oid wip_id{};
  git_commit* wip_raw = nullptr;
  int rc = git_oid_fromstrn(&wip_id, commit_hex.data(), commit_hex.size());
  if (rc == 0) rc = git_commit_lookup(&wip_raw, wt->get(), &wip_id);
  if (rc != 0) return worktree_fail(E::git("find_commit (restore as uncommitted target)", sid, rc));
  GitPtr<git_commit> wip(wip_raw);
  git_commit* parent_raw = nullptr;
  // The target's first parent becomes the new line's commit, so a root commit cannot be restored
  // this way.
  if (int rc2 = git_commit_parent(&parent_raw, wip.get(), 0); rc2 != 0) {
    return worktree_fail(E::git("parent(0) (restore as uncommitted)", sid, rc2));
  }
  GitPtr<git_commit> parent(parent_raw);
  std::optional<CaptureIndexHandle> capture;
  // The work now in the worktree is captured first, since the forced checkouts below overwrite it.
  // An empty result means the files already equal HEAD; the capture index is received in either
  // case.
  auto captured = capture_wip(wt->get(), sid, std::nullopt, std::nullopt, false, &capture);
  if (!captured) return worktree_fail(captured.error());
  if (*captured) {
    logging::logger(kLogTarget)->info("substrate wip restore: captured WIP refs/quaverlin/wip/{}/{} before restoring",
                                      sid, (*captured)->wip_id);
  }
  auto bare_repo = environment::open_repository(bare);
  if (!bare_repo) return worktree_fail(E::open_bare_repo(bare, bare_repo.error().text()));
  auto rollback = worktree_rollback_for(wt->get(), sid, *captured);
  if (!rollback) return worktree_fail(rollback.error());
  // The caller's hook runs under the lock, after the current work is captured and before the first
  // file is changed.
  if (before_checkout) before_checkout(*captured, *rollback);
  // The files and the staging first; the line and HEAD move only once they
  // are in place, and a failure puts back what was there, the ignored files
  // the checkouts moved out of the way (in no capture) included.
  std::string screen_error;
  std::optional<fs::path> moved_to;
  // `moved_to` is held by reference, so a failure after either checkout rolls back with the folder
  // as it stands at that moment, not as it was when this was set up.
  auto put_back = [&](SubstrateWorktreeError error) -> WorktreeResult<std::string> {
    return worktree_fail(roll_restore_back(wt->get(), *rollback, sid, std::move(error), moved_to));
  };
  // Through the capture index just written, whose file times are the
  // disk's (the user's index need not say what is on disk).
  if (!capture) capture = open_capture_index(wt->get());
  git_repository* through = capture ? capture->repository.get() : wt->get();
  // Both commits are looked up again through the handle that does the checkout, because the
  // library refuses to check out an object that belongs to another repository handle.
  git_object* parent_there = nullptr;
  git_object* wip_there = nullptr;
  if (int rc2 = git_object_lookup(&parent_there, through, git_commit_id(parent.get()), GIT_OBJECT_COMMIT); rc2 != 0) {
    return put_back(E::git("find_commit (wip restore)", sid, rc2));
  }
  GitPtr<git_object> owned_parent(parent_there);
  if (int rc2 = git_object_lookup(&wip_there, through, &wip_id, GIT_OBJECT_COMMIT); rc2 != 0) {
    return put_back(E::git("find_commit (wip restore)", sid, rc2));
  }
  GitPtr<git_object> owned_wip(wip_there);
  // Over the capture, each checkout looks only at the paths it changes: the
  // parent's where they differ from what the capture found, then the
  // capture's where they differ from the parent's.
  const auto on_disk = capture ? tree_found_on_disk(through, *rollback, *captured) : GitPtr<git_tree>{};
  GitPtr<git_tree> parent_tree;
  if (git_tree* raw_tree = nullptr; on_disk && git_commit_tree(&raw_tree, parent.get()) == 0) parent_tree.reset(raw_tree);
  // With a known tree for what is on disk, the checkout is limited to the differences from it;
  // without one it falls back to the full forced checkout. If `on_disk` is empty, `parent_tree`
  // stays empty too, so both checkouts take the fallback.
  auto checkout = [&](const git_object* what, const git_tree* known) {
    return known != nullptr ? checkout_forced_over_capture(through, what, known, screen_error, moved_to)
                            : checkout_captured_forced(through, what, screen_error, moved_to);
  };
  // Going by way of the parent brings the current work back to the base before the capture is laid
  // on. A file that is A1 on disk, A0 in the parent and A2 in the capture is written as A0, then
  // A2; one that is the same in all three is left alone.
  if (int rc2 = checkout(parent_there, on_disk.get()); rc2 != 0) {
    // The checkout helpers may leave their own message beside a result of -1. That text is used
    // when there is one, and the library's error in the other cases.
    return put_back(rc2 == -1 && !screen_error.empty()
                        ? E::git_text("checkout_tree(parent) (wip restore)", sid, screen_error)
                        : E::git("checkout_tree(parent) (wip restore)", sid, rc2));
  }
  if (int rc2 = checkout(wip_there, parent_tree.get()); rc2 != 0) {
    return put_back(rc2 == -1 && !screen_error.empty()
                        ? E::git_text("checkout_tree(wip) (wip restore)", sid, screen_error)
                        : E::git("checkout_tree(wip) (wip restore)", sid, rc2));
  }
  // The staging the capture kept, else the parent: what was staged comes back staged.
  const auto staged = kept_user_index(bare_repo->get(), sid, wip_refs, wip.get(), parent.get());
  // With the parent's tree as the index, matching the commit HEAD will have, the restored changes
  // all show as unstaged.
  const git_oid index_tree = staged ? staged->tree : *git_commit_tree_id(parent.get());
  if (capture) {
    // The capture index is set to the restored tree before it is passed on below, where
    // write_user_index takes file times from entries with the same content.
    if (int rc2 = keep_capture_index_at(capture->repository.get(), *git_commit_tree_id(wip.get())); rc2 != 0) {
      return put_back(E::git("write the capture index (wip restore)", sid, rc2));
    }
  }
  if (int rc2 = write_user_index(wt->get(), index_tree, capture ? capture->index.get() : nullptr,
                                 staged ? staged->intended : std::vector<IntendedEntry>{});
      rc2 != 0) {
    return put_back(E::git("index.read_tree(parent) after wip checkout", sid, rc2));
  }
  const std::string line_id = new_short_sid();
  // Moving HEAD comes last among the steps that can be rolled back: if it fails, files and index
  // are put back too. The line starts at the parent, not at the capture.
  if (auto r = attach_new_line(bare_repo->get(), wt->get(), sid, line_id, *git_commit_id(parent.get()),
                               "substrate wip restore");
      !r) {
    return put_back(r.error());
  }
  // Reported only on success; after a failure the same folder has already gone to the rollback.
  if (recovery_folder != nullptr) *recovery_folder = moved_to;
  // A capture that is used up takes the staging kept beside it along, else that ref would outlive
  // the capture it belongs to. Names for which there is no staging ref give an empty string and
  // add nothing.
  std::vector<std::string> consumed_refs = refs_to_consume;
  for (const auto& name : refs_to_consume) {
    if (auto staging = wip_index_ref_name(sid, name); !staging.empty()) consumed_refs.push_back(std::move(staging));
  }
  // The restore is complete by now, so trouble with a ref is logged and the next one tried. A ref
  // that is not found is already gone and needs no warning.
  for (const auto& name : consumed_refs) {
    git_reference* consumed = nullptr;
    const int lookup = git_reference_lookup(&consumed, bare_repo->get(), name.c_str());
    if (lookup == GIT_ENOTFOUND) continue;
    if (lookup != 0) {
      logging::logger(kLogTarget)->warn("substrate restore-as-uncommitted: failed to inspect {}: {}", name,
                                        environment::git2_error_text(lookup));
      continue;
    }
    GitPtr<git_reference> owned(consumed);
    if (int del = git_reference_delete(consumed); del != 0) {
      logging::logger(kLogTarget)->warn("substrate restore-as-uncommitted: failed to delete {}: {}", name,
                                        environment::git2_error_text(del));
    }
  }
  if (held != nullptr) held->emplace(std::move(*lock));
  return line_id;
}

namespace {
// For a linked worktree this is its own git directory, not the common one, so each worktree has
// its own note. There is one file, so a later restore replaces the note of the one before.
fs::path restored_wip_note(git_repository* repo) {
  return fs::path(environment::git_text(git_repository_path(repo))) / "quaverlin-restored-wip";
}
}  // namespace

// Writes one line of three fields: the line's ref, its tip and the restored capture. The tip ties
// the note to the state right after the restore; restored_wip_at stops matching as soon as the
// line moves on.
void note_restored_wip(git_repository* repo, std::string_view line_ref, const git_oid& tip, std::string_view wip_hex) {
  const std::string text = fmt::format("{} {} {}\n", line_ref, oid_hex(tip), wip_hex);
  if (auto r = files::write_file_atomic(restored_wip_note(repo), text); !r) {
    logging::logger(kLogTarget)->warn("substrate wip restore: could not note the restored capture: {}", r.error().text());
  }
}

// Answers which capture was restored onto this line, as long as the line still stands at the noted
// tip. A missing note, one for another line and one for an older tip all give an empty result.
std::optional<std::string> restored_wip_at(git_repository* repo, std::string_view line_ref, const git_oid& tip) {
  auto text = files::read_file(restored_wip_note(repo), 4096);
  if (!text) return std::nullopt;
  // The space at the end closes the tip field, so what follows the prefix is the capture's id
  // alone. Ref names cannot contain spaces, so one field cannot run into the next.
  const std::string expected = fmt::format("{} {} ", line_ref, oid_hex(tip));
  if (!text->starts_with(expected)) return std::nullopt;
  std::string wip = text->substr(expected.size());
  while (!wip.empty() && wip.back() == '\n') wip.pop_back();
  // A note that was cut short, or holds anything beyond one full id, counts as no note.
  if (wip.size() != GIT_OID_HEXSZ) return std::nullopt;
  return wip;
}

// Puts the worktree on a temporary line that points at the capture commit itself, unlike a
// restore, which starts its line at the parent. An update line already at that commit is used
// again, so repeated calls need not pile up refs. Returns the full ref name, and takes no session
// lock in its own body.
WorktreeResult<std::string> create_temporary_wip_update_line(const fs::path& bare, const fs::path& root,
                                                             std::string_view sid, std::string_view commit_hex,
                                                             const BeforeCheckout& before_checkout) {
  auto repo = environment::open_repository(bare);
  if (!repo) return worktree_fail(E::open_bare_repo(bare, repo.error().text()));
  git_oid commit{};
  if (int rc = git_oid_fromstrn(&commit, commit_hex.data(), commit_hex.size()); rc != 0) {
    return worktree_fail(E::git("create temporary WIP update line", sid, rc));
  }
  git_reference_iterator* raw = nullptr;
  if (int rc = git_reference_iterator_glob_new(&raw, repo->get(), lines_glob(sid).c_str()); rc != 0) {
    return worktree_fail(E::git("list lines for temporary WIP update line", sid, rc));
  }
  std::optional<std::string> existing;
  {
    GitPtr<git_reference_iterator> it(raw);
    git_reference* ref = nullptr;
    // Stops at the first match, and treats an error from the iterator like the end of the list; a
    // new line is then created.
    while (!existing && git_reference_next(&ref, it.get()) == 0) {
      GitPtr<git_reference> owned(ref);
      const git_oid* target = git_reference_target(ref);
      // Both tests are needed: an ordinary line may stand at the same commit, and an update line
      // may belong to another capture.
      if (is_wip_update_line_ref(git_reference_name(ref)) && target != nullptr && git_oid_equal(target, &commit)) {
        existing = git_reference_name(ref);
      }
    }
  }
  if (!existing) {
    const std::string name = line_ref_name(sid, "wipupdate" + new_short_sid());
    git_reference* ref = nullptr;
    if (int rc = git_reference_create(&ref, repo->get(), name.c_str(), &commit, 0,
                                      "substrate wip restore: temporary update line");
        rc != 0) {
      return worktree_fail(E::git("create temporary WIP update line", sid, rc));
    }
    git_reference_free(ref);
    existing = name;
  }
  // If the switch fails, the line's ref is not removed here; the error is returned and the ref
  // stays at the commit.
  if (auto r = switch_worktree_line(bare, root, sid, *existing, before_checkout); !r) return worktree_fail(r.error());
  return *existing;
}

}  // namespace quaverlin::substrate::worktree
