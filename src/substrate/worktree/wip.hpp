#pragma once
// WIP captures: a commit of a worktree's whole uncommitted state on its HEAD
// commit, kept under refs/quaverlin/wip/<sid>/<wip-id> with the session-state
// folder as its payload, made before anything replaces the worktree's files;
// and bringing one back as uncommitted changes.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "environment/git_library.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/stage_worktree.hpp"
#include "substrate/worktree/restore_rollback.hpp"
#include "substrate/worktree/worktree_error.hpp"

namespace quaverlin::substrate::worktree {

struct WipCapture {
  std::string wip_id;
  std::string commit_hex;
  // Files still being written while they were read: the capture holds
  // their last complete read.
  std::vector<std::string> still_changing;
};

// Told by a restore, under the session's write lock and before it replaces
// any file, of the capture it took of the worktree (none when there was
// nothing to capture) and of what puts the worktree back.
using BeforeCheckout = std::function<void(const std::optional<WipCapture>& captured, const WorktreeRollback& rollback)>;

// What the session-state folder holds when a capture is taken.
enum class WipTerminalState {
  // Nothing newer than the captures before: an identical earlier capture is
  // returned as it is, and nothing is written.
  as_before,
  // Terminal state written into the folder for this capture (the agent's
  // live history, say): an identical earlier capture is returned with that
  // state as its new payload, so that bringing it back gives the newer state.
  written,
  // As `written`, and a worktree without code changes is captured too, so
  // that the terminal state written since the last checkpoint is kept.
  kept,
};

// Nothing when there is no uncommitted work; an identical earlier capture on
// the same HEAD commit is returned instead of a new one. With
// `keep_terminal_state` the folder holds terminal state written for this
// capture (`WipTerminalState::kept`), else nothing newer (`as_before`). The
// caller holds the session's write lock.
// `capture_index`, when given, receives the capture index the capture has
// just written, on its handle, for a checkout that follows it.
WorktreeResult<std::optional<WipCapture>> capture_wip(git_repository* worktree_repo, std::string_view sid,
                                                      std::optional<std::string> title,
                                                      std::optional<std::string> description,
                                                      bool keep_terminal_state = false,
                                                      std::optional<CaptureIndexHandle>* capture_index = nullptr);
WorktreeResult<std::optional<WipCapture>> capture_wip(git_repository* worktree_repo, std::string_view sid,
                                                      std::optional<std::string> title,
                                                      std::optional<std::string> description,
                                                      WipTerminalState terminal_state,
                                                      std::optional<CaptureIndexHandle>* capture_index = nullptr);
// The same on the session's worktree, under the session's write lock.
WorktreeResult<std::optional<WipCapture>> capture_session_wip(const std::filesystem::path& root, std::string_view sid,
                                                              std::optional<std::string> title,
                                                              std::optional<std::string> description,
                                                              bool keep_terminal_state = false);
WorktreeResult<std::optional<WipCapture>> capture_session_wip(const std::filesystem::path& root, std::string_view sid,
                                                              std::optional<std::string> title,
                                                              std::optional<std::string> description,
                                                              WipTerminalState terminal_state);
// The names of the session's WIP refs that point at the commit `commit_hex`
// (none when it names no commit).
WorktreeResult<std::vector<std::string>> find_session_wip_ref(const std::filesystem::path& bare, std::string_view sid,
                                                              std::string_view commit_hex);
// The same in the open repository `repo`.
WorktreeResult<std::vector<std::string>> find_session_wip_ref(git_repository* repo, std::string_view sid,
                                                              const git_oid& commit);
// `held`, when given, receives the session's write lock the restore took,
// still held, for what the caller puts in place with the files (as with the
// restores below).
WorktreeResult<std::optional<std::string>> restore_wip_as_uncommitted(const std::filesystem::path& bare,
                                                                      const std::filesystem::path& root,
                                                                      std::string_view sid,
                                                                      std::string_view commit_hex,
                                                                      std::optional<std::filesystem::path>* recovery_folder = nullptr,
                                                                      std::optional<SessionWriteLock>* held = nullptr,
                                                                      const BeforeCheckout& before_checkout = {});
// Brings `commit_hex` back as uncommitted changes on a new line at its
// parent, with the staging kept beside one of `wip_refs`; `refs_to_consume`
// (and their staging) are deleted once it is in place.
WorktreeResult<std::string> restore_checkpoint_as_uncommitted(const std::filesystem::path& bare,
                                                              const std::filesystem::path& root, std::string_view sid,
                                                              std::string_view commit_hex,
                                                              const std::vector<std::string>& wip_refs,
                                                              const std::vector<std::string>& refs_to_consume,
                                                              std::optional<std::filesystem::path>* recovery_folder = nullptr,
                                                              std::optional<SessionWriteLock>* held = nullptr,
                                                              const BeforeCheckout& before_checkout = {});

// The capture a worktree stands on after it was brought back as
// uncommitted changes, while its line is still at `tip`: noted in the
// worktree's git folder, and read back only for the same line and tip (a
// new checkpoint or another restore makes the note stale).
void note_restored_wip(git_repository* worktree_repo, std::string_view line_ref, const git_oid& tip,
                       std::string_view wip_hex);
std::optional<std::string> restored_wip_at(git_repository* worktree_repo, std::string_view line_ref, const git_oid& tip);

// Parks a capture on a temporary "wipupdate" line (reused when one already
// points at it) and switches the worktree to it; the line's full name.
WorktreeResult<std::string> create_temporary_wip_update_line(const std::filesystem::path& bare,
                                                             const std::filesystem::path& root, std::string_view sid,
                                                             std::string_view commit_hex,
                                                             const BeforeCheckout& before_checkout = {});

}  // namespace quaverlin::substrate::worktree
