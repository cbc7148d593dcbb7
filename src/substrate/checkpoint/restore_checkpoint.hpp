#pragma once
// Restoring a session to a checkpoint or a WIP capture: the live terminal
// state is saved first, the terminal stopped, the worktree moved (a WIP
// capture comes back as uncommitted changes), and the checkpoint's terminal
// state put back.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "json/value.hpp"
#include "records/describe.hpp"
#include "substrate/checkpoint/session_terminal.hpp"
#include "substrate/worktree/restore_rollback.hpp"

namespace quaverlin::substrate::checkpoint {

struct CheckpointRestoreContext {
  std::string checkpoint_id;  // as the caller gave it
  std::string base_branch;
  std::filesystem::path home_dir;
  std::filesystem::path bare_repo_path;
  std::filesystem::path worktree_path;
  std::string short_sid;
  std::string checkpoint_oid;  // 40 lower-case hexadecimal digits
};

struct RestoreCheckpointResult {
  std::string status;  // "restored", "base-update-required"
  std::optional<std::string> checkpoint_id;
  // Where ignored files that stood in the restored files' way were moved;
  // absent when none were.
  std::optional<std::string> recovery_folder;
  // Files still being written while the restore captured the worktree: the
  // WIP it kept holds their last complete read. Absent when there were none.
  std::vector<std::string> still_changing;
};
constexpr auto describe(records::tag<RestoreCheckpointResult>) {
  using R = RestoreCheckpointResult;
  return records::record<R>("RestoreCheckpointResult", records::field("status", &R::status),
                            records::field("checkpointId", &R::checkpoint_id),
                            records::field("recoveryFolder", &R::recovery_folder).skip_if_none(),
                            records::field("stillChanging", &R::still_changing).defaulted().skip_if_empty());
}

// "session:restore_complete". A restore may run after its caller was
// answered (an agent's): the event says what the answer would have.
struct RestoreCompletePayload {
  std::string session_id;
  std::optional<std::string> recovery_folder;
  std::vector<std::string> still_changing;
};
constexpr auto describe(records::tag<RestoreCompletePayload>) {
  using R = RestoreCompletePayload;
  return records::record<R>("RestoreCompletePayload", records::field("session_id", &R::session_id),
                            records::field("recoveryFolder", &R::recovery_folder).skip_if_none(),
                            records::field("stillChanging", &R::still_changing).defaulted().skip_if_empty());
}

// What lives outside the session-state folder and comes back with a
// checkpoint: handed to the application to store.
struct RestoredTerminalState {
  std::filesystem::path worktree;
  bool hydrated = false;  // the checkpoint's payload is in the session-state folder
  std::optional<std::string> scrollback;
  std::optional<std::string> terminal_history;
};

struct RestoreServices {
  SessionTerminal& terminal;
  // Stops every terminal of the session (its agent, its guest agents, its
  // shells), all of which write into its worktree; returns once they ended.
  std::function<void(std::string_view session_id)> stop_terminal;
  std::function<void(std::string_view session_id, const RestoredTerminalState&)> restore_outside_state;
  std::function<void(std::string_view session_id, const std::optional<std::string>& checkpoint)> set_current_checkpoint;
  // Starts the push of the session's refs; returns at once.
  std::function<void(std::string_view session_id, std::string_view reason)> push_session_refs;
  std::function<void(std::string_view event, const json::Value& payload)> emit_event;
};

// Refused before anything is captured or a terminal stopped while a git
// operation is stopped in the worktree (`environment::refuse_during_git_operation`,
// "restoring a checkpoint") or a checkpoint merge is being settled there
// (`merge::refuse_while_merge_settling`).
Result<RestoreCheckpointResult> substrate_restore_checkpoint(RestoreServices& services, std::string_view session_id,
                                                             const CheckpointRestoreContext& context);

// A restore moves the worktree first and puts the checkpoint's terminal
// state beside it after; from just before the move until both are done a
// mark beside the session-state folder says what is still owed, so that a
// restore a kill cut short in between is finished before the agent starts
// again. `restore_pending` only looks for the mark. The finish takes the
// session's write lock and answers whether it put a checkpoint's state back.
// A restore cut short once its checkout may have begun (its worktree still
// on the line it left) has its worktree put back as the capture before the
// checkout found it, what the disk holds then captured first; the mark stays
// while that fails. A mark whose worktree never began to move, or moved on
// since, is dropped.
bool restore_pending(const std::filesystem::path& worktree);
Result<bool> finish_interrupted_restore(RestoreServices& services, std::string_view session_id,
                                        const std::filesystem::path& bare, const std::filesystem::path& worktree,
                                        std::string_view short_sid);

// A move of the worktree along its own line made outside a restore (the
// last checkout of a base update) carries the same mark, owing nothing but
// the worktree: a kill before the line moved has the finish put the
// worktree back as `rollback` found it. Answers the mark written, which
// `clear_line_move_pending` takes away unless another was written since.
std::string mark_line_move_pending(std::string_view session_id, const std::filesystem::path& worktree,
                                   std::string_view target, const worktree::WorktreeRollback& rollback);
void clear_line_move_pending(const std::filesystem::path& worktree, std::string_view mark);

// What the restore of `context` will come to, decided as the restore decides
// it but reading only, before anything is captured or the terminal stopped:
// the restore's own refusal (a git operation in progress in the worktree, or
// a checkpoint merge being settled there), else the status it will answer
// ("restored", "base-update-required").
Result<std::string> foresee_restore_status(const CheckpointRestoreContext& context);

// The checkpoint's scrollback and terminal history: from its payload, else
// from the legacy .zorv folder of its own tree.
Result<std::optional<std::string>> read_checkpoint_scrollback(const std::filesystem::path& bare, std::string_view sid,
                                                              std::string_view checkpoint_hex);
Result<std::optional<std::string>> read_checkpoint_terminal_history(const std::filesystem::path& bare,
                                                                    std::string_view sid,
                                                                    std::string_view checkpoint_hex);
// `repository` is the bare repository or a worktree of it.
Result<std::optional<std::string>> read_checkpoint_agent_history(const std::filesystem::path& repository,
                                                                 std::string_view sid,
                                                                 std::string_view checkpoint_hex);

// The agent history saved for a session's worktree: the session-state
// folder's, else the one stored with the checkpoint at the worktree's HEAD;
// none when there is none.
Result<std::optional<std::string>> read_agent_history_state(const std::filesystem::path& worktree);

}  // namespace quaverlin::substrate::checkpoint
