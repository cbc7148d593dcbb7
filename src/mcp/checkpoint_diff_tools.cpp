/*
 * Answers three read-only questions about checkpoints. Two handlers, one given a checkpoint id and
 * one taking the last published id from the session's database row, end in the same helper, which
 * checks that the checkpoint is the session's own and then lists changed files or returns one
 * file's semantic diff as JSON. The third previews folding a source checkpoint in and works from
 * the project's bare repository instead. Each handler checks its required arguments before it
 * resolves the session, so a malformed call is refused as invalid parameters, while later trouble
 * comes back as a tool failure.
 */
#include "mcp/checkpoint_diff_tools.hpp"

#include <fmt/format.h>

#include "base_update/fold_in_preview.hpp"
#include "checkpoint_commands/checkpoint_operations.hpp"
#include "db/session_state.hpp"
#include "json/write.hpp"
#include "mcp/output_cap.hpp"
#include "mcp/semantic_summary_reply.hpp"
#include "records/json_text.hpp"
#include "session_workspace/checkpoint_diff.hpp"
#include "session_workspace/session_lookup.hpp"
#include "session_workspace/session_worktree.hpp"
#include "substrate/workspace/workspace_status.hpp"

namespace quaverlin::mcp {

namespace {

// A status that is none of the three named ones reads as "M", so a new kind of change is listed as
// modified until it gets a line here. The views returned point at literals and never dangle.
std::string_view status_code(std::string_view status) {
  if (status == "added") return "+";
  if (status == "deleted") return "-";
  if (status == substrate::workspace::kRenamedStatus) return "R";
  return "M";
}

// "R old -> new" for a moved file whose old path is known.
std::string listed_file(const substrate::workspace::ChangedFileEntry& file) {
  // The old path alone picks this form, not the status: a rename that arrives without one falls
  // through and prints as "R new".
  if (file.old_path) return fmt::format("{} {} -> {}", status_code(file.status), *file.old_path, file.path);
  return fmt::format("{} {}", status_code(file.status), file.path);
}

// The notes' sides of a file: the common ancestor's and the source's.
constexpr SummaryReplyWording kCheckpointSummaryWording{"at the common ancestor", "in the source", ""};

// The listing of what `checkpoint_id` changed, or the semantic diff of `path`.
JsonRpcResponse describe_checkpoint(const ToolCall& call, const std::string& session_id,
                                    const std::string& checkpoint_id, const std::optional<std::string>& path) {
  // The prefix follows the mode, so a failure tells which of the two answers was being built. It
  // is copied into a std::string at each use because a string_view cannot be joined with + to a
  // string.
  const std::string_view prefix = path ? "Failed to load checkpoint diff: " : "Failed to load checkpoint summary: ";
  auto worktree = session_workspace::require_session_worktree(call.state, session_id);
  if (!worktree) return call.failure(std::string(prefix) + worktree.error().display());
  // Only the session's own checkpoints, as a restore takes them.
  if (auto own = checkpoint_commands::require_own_checkpoint(call.state, session_id, checkpoint_id); !own) {
    return call.failure(std::string(prefix) + own.error().display());
  }
  if (path) {
    // An agent reads the whole record: both texts, their scopes and ranges;
    // so a side past the reply cap is answered with its size alone.
    auto diff = session_workspace::compute_checkpoint_file_diff(*worktree, checkpoint_id, *path, std::string("semantic"),
                                                                semantic_diff::SemanticReply::whole, kToolOutputCap);
    if (!diff) return call.failure(std::string(prefix) + diff.error().display());
    return call.text(json::to_pretty_string(records::write(*diff)));
  }
  auto summary = session_workspace::compute_checkpoint_diff_summary(*worktree, checkpoint_id);
  if (!summary) return call.failure(std::string(prefix) + summary.error().display());
  // The count drives both the plural and the closing line: 1 gives "1 file changed", 3 gives "3
  // files changed", and 0 gives "0 files changed" followed by the sentence that nothing differs
  // from the base.
  const auto n = summary->change_count;
  std::string text = fmt::format("{} file{} changed at this checkpoint vs the base branch.", n, n == 1 ? "" : "s");
  for (const auto& file : summary->changed_files) text += "\n" + listed_file(file);
  if (n == 0) text += "\nNo files changed at this checkpoint relative to base.";
  return call.text(std::move(text));
}

}  // namespace

// A missing `path` is no error: it is handed on unset and selects the listing. Whether the
// checkpoint belongs to the session is not asked here but in describe_checkpoint.
JsonRpcResponse checkpoint_diff(const ToolCall& call) {
  auto directory = call.string_arg("directory");
  if (!directory) return call.error(kInvalidParams, "Missing directory argument");
  auto checkpoint_id = call.string_arg("checkpoint_id");
  if (!checkpoint_id) return call.error(kInvalidParams, "Missing checkpoint_id argument");
  auto path = call.string_arg("path");
  auto session = call.resolve_session(*directory);
  if (!session) return call.no_session();
  return describe_checkpoint(call, session->session_id, *checkpoint_id, path);
}

// Takes no checkpoint id from the caller; the session's own row supplies it, and from there the
// answer is built exactly as for checkpoint_diff.
JsonRpcResponse pr_diff(const ToolCall& call) {
  auto directory = call.string_arg("directory");
  if (!directory) return call.error(kInvalidParams, "Missing directory argument");
  auto path = call.string_arg("path");
  auto session = call.resolve_session(*directory);
  if (!session) return call.no_session();
  std::optional<std::string> published;
  // No database, a failed read, a missing row and an unset column all leave `published` empty and
  // lead to the same reply below. In the inner test `row` says that the query worked and `*row`
  // that it found something.
  if (auto db = call.state.db().try_get()) {
    if (auto row = db::fetch_session_transactional_state(*db->pool, session->session_id); row && *row) {
      published = (*row)->last_published_checkpoint_id;
    }
  }
  // An unpublished session is an ordinary state, so it is answered as text that names the next
  // step, not as a failure.
  if (!published || published->empty()) {
    return call.text(
        "This session has no published projection yet. Publish first (or use `workspace_diff`/`checkpoint_diff` to "
        "inspect uncommitted state).");
  }
  return describe_checkpoint(call, session->session_id, *published, path);
}

// Only the source is named by the caller. The session's side is found from its bare repository and
// short id, so no second checkpoint id is asked for.
JsonRpcResponse get_checkpoint_semantic_diff(const ToolCall& call) {
  auto directory = call.string_arg("directory");
  if (!directory) return call.error(kInvalidParams, "Missing directory argument");
  auto source = call.string_arg("source_checkpoint_id");
  if (!source) return call.error(kInvalidParams, "Missing source_checkpoint_id argument");
  auto session = call.resolve_session(*directory);
  if (!session) return call.no_session();
  auto place = session_workspace::find_session_project(call.state, session->session_id,
                                                       "this action requires a Git-backed repository");
  if (!place) {
    return call.failure("get_checkpoint_semantic_diff: resolve substrate paths: " + place.error().display());
  }
  // The source's files are the agent's: read within the bounds of the
  // worktree summary, and answered within the same cap.
  auto preview = base_update::fold_in_preview_blocking({.source_checkpoint_id = *source,
                                                        .bare_path = place->bare,
                                                        .short_sid = place->short_sid,
                                                        .file_size_limit = kSummaryFileBytes,
                                                        .read_limit = kSummaryReadBytes,
                                                        .text_limit = kSummaryTextBytes});
  // This error is already plain text, so it is moved out as it stands, without the display() call
  // the other failures need.
  if (!preview) return call.failure(std::move(preview.error()));
  return call.text(summary_reply_within_cap(std::move(*preview), kCheckpointSummaryWording));
}

}  // namespace quaverlin::mcp
