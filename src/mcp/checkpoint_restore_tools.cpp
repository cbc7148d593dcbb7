#include "mcp/checkpoint_restore_tools.hpp"

#include <git2.h>

#include <fmt/format.h>

#include "checkpoint_commands/checkpoint_operations.hpp"
#include "checkpoint_commands/session_services.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "projects/config_branch.hpp"
#include "session_workspace/session_lookup.hpp"
#include "session_workspace/session_worktree.hpp"
#include "substrate/checkpoint/checkpoint_command.hpp"
#include "substrate/checkpoint/restore_checkpoint.hpp"
#include "substrate/ids.hpp"
#include "substrate/merge/checkpoint_merge.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal_commands/pty_commands.hpp"

namespace quaverlin::mcp {

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::mcp::checkpoint_tools";

// git's own reading of an object id: 1 to 40 hexadecimal digits, a shorter
// text zero-filled.
std::expected<git_oid, std::string> parse_commit_id(std::string_view text) {
  git_oid id{};
  if (text.empty() || text.size() > GIT_OID_HEXSZ) {
    return std::unexpected(std::string("unable to parse OID - contains invalid characters or has the wrong length"));
  }
  if (int rc = git_oid_fromstrn(&id, text.data(), text.size()); rc != 0) {
    return std::unexpected(environment::git2_error_text(rc));
  }
  return id;
}

// The refusal as an agent reads it: it speaks of tips and tools, not of the
// dialog's destination and buttons.
std::string merge_refusal_text(const substrate::merge::MergeBaseError& error) {
  using Kind = substrate::merge::MergeBaseError::Kind;
  switch (error.kind) {
    case Kind::same_checkpoint: return "Cannot merge a checkpoint with itself.";
    case Kind::not_reachable: return error.message();
    case Kind::no_common_ancestor: return "The source and destination share no common ancestor.";
    case Kind::source_descends_from_target:
      return "The source descends from the current tip - use restore_checkpoint to walk forward instead of merging.";
    case Kind::target_contains_source:
      return "Nothing to merge - the current tip already contains every change in the source.";
  }
  return error.message();
}

}  // namespace

namespace {

std::string restored_text(std::string_view checkpoint_id,
                          const substrate::checkpoint::RestoreCheckpointResult& restored) {
  std::string text = fmt::format(
      "Restored session to checkpoint {}. The workspace, agent history, and recording are now at that point. Any "
      "uncommitted work has been auto-saved as a WIP tip in the timeline. If the target was itself a WIP, it has been "
      "consumed.",
      checkpoint_id);
  // The agent is told what the user is told: where displaced ignored files
  // went, and which files the WIP holds only as a read taken mid-write.
  if (restored.recovery_folder) {
    text += "\nIgnored files in the restored files' way were moved to " + *restored.recovery_folder;
  }
  if (!restored.still_changing.empty()) {
    text += "\nStill being written while the WIP was saved (it holds their last complete read):";
    for (const auto& path : restored.still_changing) text += " " + path;
  }
  return text;
}

std::string base_update_required_text(std::string_view checkpoint_id) {
  return fmt::format(
      "Update from base is required before checkpoint {} can be restored. Ask the user to run Update from base in "
      "the app, then call `restore_checkpoint` for the same checkpoint again.",
      checkpoint_id);
}

Result<substrate::checkpoint::CheckpointRestoreContext> restore_context(
    app::AppState& state, const std::string& session_id, const std::string& checkpoint,
    const checkpoint_commands::OwnCheckpoints& own) {
  auto oid = parse_commit_id(checkpoint);
  if (!oid) return fail(AppError::invalid_operation(oid.error()));
  return checkpoint_commands::resolve_checkpoint_restore_context(state, session_id, checkpoint, *oid, own);
}

// What the restore does to the terminal that called: every terminal of
// the session is stopped, and only the session's own agent is started
// again. A guest agent's terminal is not (its start is not kept for that),
// and it is told so.
struct CallerTerminal {
  bool guest = false;
  // The session's own agent runs: it is started again after the restore.
  bool agent_runs = false;
};

std::string restoring_text(std::string_view checkpoint_id, const CallerTerminal& caller) {
  if (!caller.guest) {
    return fmt::format(
        "Restoring session to checkpoint {}. Your terminal is stopped now, and the agent is started again in the "
        "restored worktree: the workspace, agent history, and recording go back to that point, and the conversation "
        "continues from the checkpoint's history. Any uncommitted work is auto-saved as a WIP tip in the timeline. If "
        "the target is itself a WIP, it is consumed. Do not call further tools in this turn.",
        checkpoint_id);
  }
  return fmt::format(
      "Restoring session to checkpoint {}. Your terminal, a guest agent's, is stopped now and is not started again: "
      "the restore stops every terminal of the session{}. The workspace, the session's agent history, and the "
      "recording go back to that point. Any uncommitted work is auto-saved as a WIP tip in the timeline. If the "
      "target is itself a WIP, it is consumed. Do not call further tools in this turn.",
      checkpoint_id,
      caller.agent_runs ? ", and only the session's own agent is started again in the restored worktree" : "");
}

// The restore of a session whose agent, or the guest agent that calls,
// runs: the restore stops the caller's terminal (and with it the caller's
// token), so it starts only once the answer has left, and the session's own
// agent, when it ran, is started again in the restored worktree. What the
// restore would refuse or stop at before it stops anything is answered
// first, with every terminal left running. The restore takes the session's
// checkpoints as the call read them.
JsonRpcResponse restore_under_running_agent(const ToolCall& call, const std::string& session_id,
                                            const std::string& checkpoint,
                                            checkpoint_commands::OwnCheckpoints own, CallerTerminal caller) {
  auto context = restore_context(call.state, session_id, checkpoint, own);
  if (!context) return call.failure("restore_checkpoint failed: " + context.error().display());
  auto status = substrate::checkpoint::foresee_restore_status(*context);
  if (!status) return call.failure("restore_checkpoint failed: " + status.error().display());
  if (*status == "base-update-required") return call.text(base_update_required_text(checkpoint));
  app::AppState& state = call.state;
  call.after_answer([&state, session_id, checkpoint, own = std::move(own), restart = caller.agent_runs] {
    auto log = logging::logger(kLogTarget);
    // A failed restore is announced to the front end by its own event; the
    // agent, when it ran, is started again all the same, whatever state it
    // left.
    auto restored = checkpoint_commands::restore_session_checkpoint(state, session_id, checkpoint, own);
    if (!restored) {
      log->warn("MCP: restore_checkpoint of {} to {} failed: {}", session_id, checkpoint, restored.error().display());
    } else if (restored->status == "base-update-required") {
      // The base moved between the answer and the restore.
      log->warn("MCP: restore_checkpoint of {} to {} stopped: update from base is required", session_id, checkpoint);
    }
    if (!restart) return;
    if (auto started = terminal_commands::restart_session_agent(state, session_id); !started) {
      log->warn("MCP: restore_checkpoint could not start the agent of {} again: {}", session_id,
                started.error().display());
    } else {
      log->info("MCP: restore_checkpoint started the agent of {} again: {}", session_id, *started);
    }
  });
  return call.text(restoring_text(checkpoint, caller));
}

}  // namespace

JsonRpcResponse restore_checkpoint(const ToolCall& call) {
  auto directory = call.string_arg("directory");
  if (!directory) return call.error(kInvalidParams, "Missing directory argument");
  auto checkpoint = call.trimmed_arg("checkpoint_id");
  if (!checkpoint) {
    return call.error(kInvalidParams, "restore_checkpoint: `checkpoint_id` argument is required and must be non-empty");
  }
  auto session = call.resolve_session(*directory);
  if (!session) return call.no_session();
  // Only the session's own checkpoints: another session's commit (its WIP
  // above all) would be written into this session's worktree. They are read
  // once, and the restore checks against the same: asked here first, an id
  // naming nothing is answered as not found rather than as malformed, and
  // before the agent is stopped.
  auto own = checkpoint_commands::OwnCheckpoints::read(call.state, session->session_id);
  if (!own) return call.failure("restore_checkpoint failed: " + own.error().display());
  if (auto mine = own->require(*checkpoint); !mine) {
    return call.failure("restore_checkpoint failed: " + mine.error().display());
  }
  // The restore stops every terminal of the session: when the caller's
  // runs (the session's own agent's, or a guest agent's beside it), the
  // answer goes out first.
  if (auto terminals = call.state.terminals()) {
    CallerTerminal caller;
    caller.guest = call.caller_terminal && *call.caller_terminal != session->session_id;
    caller.agent_runs = terminals->running_or_starting(session->session_id);
    if (caller.agent_runs || (caller.guest && terminals->running_or_starting(*call.caller_terminal))) {
      return restore_under_running_agent(call, session->session_id, *checkpoint, std::move(*own), caller);
    }
  }
  // The checks, the restore events and "session:checkpoint_restored" are the
  // user's own restore: an agent's restore looks the same to the front end.
  auto restored = checkpoint_commands::restore_session_checkpoint(call.state, session->session_id, *checkpoint, *own);
  if (!restored) return call.failure("restore_checkpoint failed: " + restored.error().display());
  if (restored->status == "base-update-required") return call.text(base_update_required_text(*checkpoint));
  return call.text(restored_text(restored->checkpoint_id.value_or(*checkpoint), *restored));
}

JsonRpcResponse create_merge_checkpoint(const ToolCall& call) {
  auto directory = call.string_arg("directory");
  if (!directory) return call.error(kInvalidParams, "Missing directory argument");
  auto source_text = call.string_arg("source_checkpoint_id");
  if (!source_text) return call.error(kInvalidParams, "Missing source_checkpoint_id argument");
  auto title = call.trimmed_arg("title");
  if (!title) return call.error(kInvalidParams, "title must be a non-empty string");
  auto description = call.trimmed_arg("description");
  if (!description) return call.error(kInvalidParams, "description must be a non-empty string");
  auto session = call.resolve_session(*directory);
  if (!session) return call.no_session();
  const std::string& session_id = session->session_id;
  auto place = session_workspace::find_session_project(call.state, session_id,
                                                       "the substrate cherry-pick merge can't run against it.");
  if (!place) {
    return call.failure("create_merge_checkpoint: resolve substrate paths: " + place.error().display());
  }
  auto source = parse_commit_id(*source_text);
  if (!source) {
    // A string that names no commit is the tool's failure, like any id that
    // names no checkpoint of the session; only a missing argument is refused.
    return call.failure(fmt::format("source_checkpoint_id {} is not a valid git oid: {}", *source_text, source.error()));
  }
  const std::string source_hex = environment::oid_hex(*source);

  // The refusals come before anything is captured, so a refused merge has
  // nothing to put back.
  const auto worktree = session_workspace::session_worktree_folder(session_id);
  std::string tip;
  {
    auto repo = environment::open_repository(worktree);
    if (!repo) return call.failure("create_merge_checkpoint: open worktree: " + repo.error().text());
    auto head = environment::get_head_oid(repo->get());
    if (!head) return call.failure("create_merge_checkpoint: peel worktree HEAD: " + head.error().text());
    tip = environment::oid_hex(*head);
  }
  if (auto base = substrate::merge::find_merge_base_checkpoint(place->bare, place->short_sid, tip, source_hex); !base) {
    return call.failure("create_merge_checkpoint: " + merge_refusal_text(base.error()));
  }

  // Captures the terminal state, commits and puts the state back on failure;
  // the agent's merge checkpoint is not pushed from here, but the timeline
  // hears of it like any other.
  auto terminal = checkpoint_commands::session_terminal(call.state);
  auto services = checkpoint_commands::checkpoint_services(call.state, *terminal);
  services.push_session_refs = [](std::string_view, std::string_view) {};
  auto resolve = [&](std::string_view) -> Result<substrate::checkpoint::SessionSubstratePaths> {
    return substrate::checkpoint::SessionSubstratePaths{paths::quaverlin_home_dir(), place->short_sid, worktree};
  };
  substrate::checkpoint::MergeCheckpointArgs args;
  args.source_checkpoint_id = source_hex;
  args.expected_target_checkpoint_id = tip;
  args.title = *title;
  args.description = *description;
  auto merged = substrate::checkpoint::create_session_merge_checkpoint(services, resolve, session_id, args);
  if (!merged) return call.failure("create_merge_checkpoint: finalize: " + merged.error().display());

  json::Object item;
  item.insert_or_assign("type", "text");
  item.insert_or_assign("text",
                        fmt::format("Merge checkpoint created at {}.\nTitle: {}\nMerged-from: {}", merged->id, *title,
                                    *source_text));
  json::Object result;
  result.insert_or_assign("content", json::Array{json::Value(std::move(item))});
  result.insert_or_assign("checkpoint_id", merged->id);
  return build_result(call.id, json::Value(std::move(result)));
}

}  // namespace quaverlin::mcp
