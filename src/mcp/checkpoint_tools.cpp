/*
 * Lets an agent propose a checkpoint to the user or save its unfinished work at once. Both
 * handlers check their arguments, resolve the session and turn away review-only worktrees before
 * anything is announced or written. A proposal commits nothing: it only emits an event with the
 * title and description. A WIP save runs in a fixed order: the agent's history is written into the
 * worktree, the worktree is captured, and the new commit is announced. If the capture fails, the
 * earlier history is put back.
 */
#include "mcp/checkpoint_tools.hpp"

#include <system_error>

#include "checkpoint_commands/session_services.hpp"
#include "environment/repository.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/mcp.hpp"
#include "events/payloads/session.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "substrate/checkpoint/checkpoint_command.hpp"
#include "substrate/ids.hpp"
#include "substrate/worktree/wip.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "substrate/worktree/materialize.hpp"

namespace quaverlin::mcp {

namespace fs = std::filesystem;

namespace {

using substrate::checkpoint::CapturedHistory;
using substrate::zorv::HistoryKind;

// The agent's live history into the worktree's session-state folder, which
// the WIP carries as its payload: what the folder held before when it was
// replaced, none when the agent has no history to copy.
Result<std::optional<CapturedHistory>> capture_agent_history(app::AppState& state, std::string_view session_id,
                                                             const fs::path& worktree) {
  // A history that cannot be read ends the save here, before the worktree's state folder is
  // touched, so the caller has nothing to undo on that path.
  auto bytes = checkpoint_commands::session_terminal(state)->agent_history(session_id, worktree);
  if (!bytes) return fail(bytes.error());
  return substrate::checkpoint::capture_history_state(HistoryKind::agent, worktree, *bytes);
}

// Undoes capture_agent_history after a failed capture; with nothing captured there is nothing to
// put back. A failure here is only logged, because the caller is already answering with the error
// that matters more.
void put_agent_history_back(const std::optional<CapturedHistory>& captured, const fs::path& worktree) {
  if (!captured) return;
  if (auto back = substrate::zorv::restore_history_state(HistoryKind::agent, *captured, worktree); !back) {
    logging::logger("quaverlin_lib::domain::session_capture")
        ->warn("save_wip_checkpoint: failed to restore previous agent history snapshot: {}", back.error().display());
  }
}

// A review session records nothing of its own: no checkpoint and no WIP.
JsonRpcResponse refuse_in_review_session(const ToolCall& call) {
  return call.text(
      "This is a review-only pull request session. Checkpoints are not available in this mode; use the review "
      "tools, or ask the user to open the PR as a full session before making durable changes.");
}

}  // namespace

// Decides by where HEAD points: the worktree counts as review-only when HEAD is symbolic and names
// the review ref built from this session's short id. A folder that does not open as a repository,
// or a detached HEAD, gives false, and the callers then go on as for a full session.
bool is_review_only_worktree(const fs::path& folder, std::string_view session_id) {
  auto repo = environment::open_repository(folder);
  if (!repo) return false;
  git_reference* head = nullptr;
  // The lookup returns HEAD itself without following it, which keeps the name it points at
  // readable, even when that ref does not exist yet.
  if (git_reference_lookup(&head, repo->get(), "HEAD") != 0) return false;
  environment::GitPtr<git_reference> held(head);
  if (git_reference_type(head) != GIT_REFERENCE_SYMBOLIC) return false;
  // The name is memory of the reference, so it is compared while `held` still keeps that alive.
  // The null test must come first, since comparing a null pointer as text is undefined.
  const char* target = git_reference_symbolic_target(head);
  return target != nullptr &&
         target == substrate::worktree::review_ref_name(substrate::short_sid_for(session_id));
}

// Both texts are required here, unlike in save_wip_checkpoint, because they are what the user is
// shown to confirm.
JsonRpcResponse create_checkpoint(const ToolCall& call) {
  auto directory = call.string_arg("directory");
  if (!directory) return call.error(kInvalidParams, "Missing directory argument");
  auto title = call.trimmed_arg("title");
  if (!title) {
    return call.error(kInvalidParams, "create_checkpoint: `title` argument is required and must be non-empty");
  }
  auto description = call.trimmed_arg("description");
  if (!description) {
    return call.error(kInvalidParams, "create_checkpoint: `description` argument is required and must be non-empty");
  }
  auto session = call.resolve_session(*directory);
  if (!session) return call.no_session();
  if (is_review_only_worktree(session->directory, session->session_id)) return refuse_in_review_session(call);
  // Nothing is stored on this side: the event carries all that the confirmation needs, and the
  // reply therefore speaks of a proposal, not of a checkpoint made.
  events::emit_event(call.state.events(), events::names::mcp_prepare_checkpoint,
                     events::payloads::PrepareCheckpointPayload{session->session_id, *title, *description});
  return call.text("Proposed checkpoint \"" + *title +
                   "\" presented to user for confirmation. The user can accept, edit, or cancel; no checkpoint is "
                   "committed until they confirm.");
}

JsonRpcResponse save_wip_checkpoint(const ToolCall& call) {
  auto directory = call.string_arg("directory");
  if (!directory) return call.error(kInvalidParams, "Missing directory argument");
  auto title = call.trimmed_arg("title");
  auto description = call.trimmed_arg("description");
  auto session = call.resolve_session(*directory);
  if (!session) return call.no_session();
  if (is_review_only_worktree(session->directory, session->session_id)) return refuse_in_review_session(call);
  // Only the title gets a default; a missing description is passed on as missing.
  if (!title) title = "Agent work in progress";

  const auto home = paths::quaverlin_home_dir();
  const auto sid = substrate::short_sid_for(session->session_id);
  // Built from the home folder and the short id, not from the session's directory that the review
  // check above looked at.
  const auto worktree = home / "w" / sid;
  std::error_code ec;
  // The error_code overloads turn a filesystem error into "missing" instead of an exception.
  // symlink_status looks at the `.git` entry itself, so a file, as linked worktrees have, passes
  // as well as a folder.
  if (!fs::exists(worktree, ec) || !fs::exists(fs::symlink_status(worktree / ".git", ec))) {
    return call.failure("save_wip_checkpoint: substrate worktree missing for session " +
                                          session->session_id + "; open the session in the app first");
  }
  // Must run before the capture: written afterwards, the history would not be in the commit that
  // is meant to carry it.
  auto history = capture_agent_history(call.state, session->session_id, worktree);
  if (!history) return call.failure("save_wip_checkpoint failed: " + history.error().display());
  // The history just written is newer than the payload of an earlier WIP
  // of the same files: a reused WIP takes it.
  auto capture = substrate::worktree::capture_session_wip(home, sid, title, description,
                                                          substrate::worktree::WipTerminalState::written);
  // The result has two layers: the outer one is empty when the capture failed, the inner one when
  // it worked but found nothing to save. Only the first puts the old history back.
  if (!capture) {
    put_agent_history_back(*history, worktree);
    return call.failure("save_wip_checkpoint failed: " + capture.error().message);
  }
  // Nothing to save keeps the history as it was written.
  if (!*capture) {
    return call.failure("save_wip_checkpoint failed: no pending workspace changes to save");
  }
  // Refers into `capture`, which lives to the end of the call. The event follows the commit, so a
  // listener that looks the id up finds it.
  const auto& commit = (*capture)->commit_hex;
  events::emit_event(call.state.events(), events::names::session_checkpoint_created,
                     events::payloads::CheckpointRefPayload{session->session_id, commit});
  std::string text = "Saved local WIP " + commit +
                     " on the timeline. To start a fresh attempt from a previous point, call `restore_checkpoint` next.";
  const auto& changing = (*capture)->still_changing;
  // The save still counts as done; the paths are added on one line, so the agent knows which files
  // may have newer content than the WIP.
  if (!changing.empty()) {
    text += "\nStill being written while it was saved (it holds their last complete read):";
    for (const auto& path : changing) text += " " + path;
  }
  return call.text(text);
}

}  // namespace quaverlin::mcp
