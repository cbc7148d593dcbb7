/*
 * Saves a session's state as a checkpoint, either a plain one or one that merges another
 * checkpoint in. Both commands check their input first, then let a TerminalStateCapture write the
 * live histories into the session-state folder and take the recording. The captured values go into
 * a request for the function that makes the commit. If that function fails, undo puts the terminal
 * state back; if it succeeds, release gives up the right to do so, and then the event is emitted
 * and the push started. The capture object lives on the stack, so early returns and exceptions
 * also restore whatever is still held.
 */
#include "substrate/checkpoint/checkpoint_command.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "environment/repository.hpp"
#include "substrate/checkpoint/checkpoint_message.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/merge/checkpoint_merge.hpp"
#include "time/clock.hpp"
#include "substrate/zorv/state_dir.hpp"

namespace quaverlin::substrate::checkpoint {

namespace fs = std::filesystem;
using zorv::HistoryKind;
using zorv::HistorySnapshot;

namespace {

// Serves as the log and error prefix, and as the reason handed to push_session_refs by the plain
// command.
constexpr std::string_view kCommand = "create_session_checkpoint";
constexpr std::string_view kLogTarget = "quaverlin_lib::domain::session_capture";

// Strips whitespace at both ends and keeps it inside: for "  a b " first is 2 and last is 4, so 3
// characters, "a b", remain. Blank or empty input gives an empty string, which the callers treat
// as no text.
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

std::string_view history_name(HistoryKind kind) { return kind == HistoryKind::agent ? "agent" : "terminal"; }

}  // namespace

// The result has two layers of optional. An empty outer one means nothing was written, so there is
// nothing to undo; a filled outer one means the folder was changed, even if the CapturedHistory
// inside is empty.
Result<std::optional<CapturedHistory>> capture_history_state(HistoryKind kind, const fs::path& worktree,
                                                             const std::optional<std::string>& bytes) {
  if (!bytes) return std::optional<CapturedHistory>{};
  // The snapshot has to come before the write, because the write replaces the content that an undo
  // needs.
  auto snapshot = zorv::snapshot_history_state(kind, worktree);
  if (!snapshot) {
    return fail(AppError::internal(
        fmt::format("substrate {} history snapshot failed: {}", history_name(kind), snapshot.error().display())));
  }
  // The caller gets just an error here and no snapshot, so the old content must be put back before
  // returning. If that fails too, both errors go into one message.
  if (auto r = zorv::write_history_state(kind, worktree, *bytes); !r) {
    if (auto back = zorv::restore_history_state(kind, *snapshot, worktree); !back) {
      return fail(AppError::internal(
          fmt::format("substrate {} history capture failed: {}; additionally failed to restore previous snapshot: {}",
                      history_name(kind), r.error().display(), back.error().display())));
    }
    return fail(AppError::internal(
        fmt::format("substrate {} history capture failed: {}", history_name(kind), r.error().display())));
  }
  return std::optional<CapturedHistory>{std::move(*snapshot)};
}

namespace {

// Logs a failed restore instead of returning it, so the caller still reports the checkpoint error
// that led here and can go on to restore the other history.
void undo_history(HistoryKind kind, const std::optional<CapturedHistory>& captured, const fs::path& worktree) {
  if (!captured) return;
  if (auto r = zorv::restore_history_state(kind, *captured, worktree); !r) {
    logging::logger(kLogTarget)->warn("{}: failed to restore {} history after checkpoint failure: {}", kCommand,
                                      kind == HistoryKind::agent ? "agent" : "terminal", r.error().display());
  }
}

}  // namespace

namespace {

// The live terminal state captured into the session-state folder, with what
// it takes to put it back when the checkpoint is not made: whatever was
// taken goes back on every way out (an exception too) unless it is released.
class TerminalStateCapture {
 public:
  // Keeps a reference to the terminal, which must outlive this object, but its own copy of the
  // session id, since the argument is just a view.
  TerminalStateCapture(SessionTerminal& terminal, std::string_view session_id, fs::path worktree)
      : terminal_(terminal), session_id_(session_id), worktree_(std::move(worktree)) {}
  // A copy would hold the same snapshots and restore them a second time. Declaring these also
  // leaves the class without move operations.
  TerminalStateCapture(const TerminalStateCapture&) = delete;
  TerminalStateCapture& operator=(const TerminalStateCapture&) = delete;
  // Does nothing after undo or release, as both empty the members that undo looks at. Exceptions
  // are caught because one leaving a destructor would end the process.
  ~TerminalStateCapture() {
    try {
      undo();
    } catch (const std::exception& error) {
      logging::logger(kLogTarget)->warn("{}: failed to put the terminal state of {} back: {}", kCommand, session_id_,
                                        error.what());
    } catch (...) {
      logging::logger(kLogTarget)->warn("{}: failed to put the terminal state of {} back", kCommand, session_id_);
    }
  }

  // Fills the members step by step, so when a later step fails they tell undo exactly which
  // earlier steps to reverse. An error return does no cleanup itself; the destructor or an
  // explicit undo must follow.
  Result<void> capture() {
    auto agent_bytes = terminal_.agent_history(session_id_, worktree_);
    if (!agent_bytes) return fail(agent_bytes.error());
    auto agent = capture_history_state(HistoryKind::agent, worktree_, *agent_bytes);
    if (!agent) return fail(agent.error());
    agent_ = std::move(*agent);
    // A terminal history that cannot be read is left out, like a missing one.
    auto history_bytes = terminal_.terminal_history(session_id_);
    if (!history_bytes) {
      logging::logger(kLogTarget)->warn("{}: terminal history of {} not captured: {}", kCommand, session_id_,
                                        history_bytes.error().text());
    } else if (*history_bytes) {
      // The first dereference opens the result, the second the optional inside it. When neither
      // read nor present, the member stays empty and the call below leaves the folder's terminal
      // history untouched.
      terminal_history_ = **history_bytes;
    }
    // A failure from here on is put back by the undo that follows it.
    auto history = capture_history_state(HistoryKind::terminal, worktree_, terminal_history_);
    if (!history) return fail(history.error());
    terminal_snapshot_ = std::move(*history);
    started_ = terminal_.recording_started_at_ms(session_id_);
    // Last step that can make the capture return an error, so a failure here leaves just the two
    // histories to put back.
    auto recording = terminal_.capture_recording(session_id_);
    if (!recording) return fail(recording.error());
    recording_ = std::move(*recording);
    // Scrollback is optional: if it can't be had, the checkpoint goes ahead without it.
    if (auto read = terminal_.scrollback(session_id_)) scrollback_ = std::move(*read);
    return {};
  }

  // Puts back what was taken, once.
  void undo() {
    // All three members are emptied before the first restore runs. A second call, such as the
    // destructor's after an explicit undo, then finds nothing, even if a restore threw halfway.
    auto recording = std::exchange(recording_, std::nullopt);
    auto agent = std::exchange(agent_, std::nullopt);
    auto terminal_snapshot = std::exchange(terminal_snapshot_, std::nullopt);
    if (recording) terminal_.restore_recording_after_failed_capture(session_id_, *recording);
    undo_history(HistoryKind::agent, agent, worktree_);
    undo_history(HistoryKind::terminal, terminal_snapshot, worktree_);
  }

  // The live recording is let go only once its bytes are in a checkpoint;
  // nothing is put back after that.
  void release() {
    // The snapshots are dropped first, so an exception while letting the recording go can't cause
    // the histories to be rolled back under a finished checkpoint.
    agent_.reset();
    terminal_snapshot_.reset();
    if (auto recording = std::exchange(recording_, std::nullopt)) {
      terminal_.release_captured_recording(session_id_, *recording);
    }
  }

  [[nodiscard]] std::optional<std::int64_t> started() const { return started_; }
  // Gives a path just while the recording is held. After undo or release it is empty, so requests
  // must be filled before either.
  [[nodiscard]] std::optional<fs::path> recording() const {
    return recording_ ? std::optional<fs::path>(recording_->file) : std::nullopt;
  }
  [[nodiscard]] const std::optional<std::string>& scrollback() const { return scrollback_; }
  [[nodiscard]] const std::optional<std::string>& terminal_history() const { return terminal_history_; }

 private:
  SessionTerminal& terminal_;
  std::string session_id_;
  fs::path worktree_;
  // These two and recording_ are what undo reverses. The other captured values are plain copies
  // that need no undo.
  std::optional<CapturedHistory> agent_;
  std::optional<CapturedHistory> terminal_snapshot_;
  std::optional<std::int64_t> started_;
  std::optional<CapturedRecording> recording_;
  std::optional<std::string> scrollback_;
  std::optional<std::string> terminal_history_;
};

}  // namespace

// Title and description are settled before the workspace is resolved, so a blank title fails
// without touching the worktree or terminal.
Result<SessionCheckpointRow> create_session_checkpoint(CheckpointCommandServices& services,
                                                       std::string_view session_id, std::string_view title,
                                                       std::optional<std::string> description) {
  const std::string clean_title = trimmed(title);
  if (clean_title.empty()) return fail(AppError::internal(fmt::format("{}: title must not be empty", kCommand)));
  if (description) {
    *description = trimmed(*description);
    // A description of spaces alone is treated as not given.
    if (description->empty()) description.reset();
  }
  auto worktree = services.resolve_workspace(session_id);
  if (!worktree) return fail(worktree.error());
  // Must stay in scope until the checkpoint is made, since its destructor is what cleans up after
  // a failed capture or an exception.
  TerminalStateCapture captured(services.terminal, session_id, *worktree);
  if (auto r = captured.capture(); !r) return fail(r.error());
  CheckpointRequest request;
  request.worktree = *worktree;
  request.session_id = std::string(session_id);
  request.title = clean_title;
  request.description = description;
  request.recording_started_at_ms = captured.started();
  request.recording = captured.recording();
  request.scrollback = captured.scrollback();
  auto row = substrate_create_checkpoint(request);
  if (!row) {
    captured.undo();
    return fail(row.error());
  }
  // Comes before the event and the push: should either throw, the checkpoint already exists and
  // its terminal state must not be put back.
  captured.release();
  json::Object payload;
  payload.insert_or_assign("sessionId", json::Value(std::string(session_id)));
  payload.insert_or_assign("checkpointId", json::Value(row->id));
  services.emit_event("session:checkpoint_created", json::Value(std::move(payload)));
  services.push_session_refs(session_id, kCommand);
  return row;
}

// Unlike the plain command, it asks for the session's paths and refuses to go on when the worktree
// is absent. Both ids are checked before the capture, so a bad id leaves the terminal alone.
Result<SessionCheckpointRow> create_session_merge_checkpoint(
    CheckpointCommandServices& services,
    const std::function<Result<SessionSubstratePaths>(std::string_view session_id)>& resolve_paths,
    std::string_view session_id, const MergeCheckpointArgs& args) {
  constexpr std::string_view kMerge = "create_session_merge_checkpoint";
  auto paths = resolve_paths(session_id);
  if (!paths) return fail(paths.error());
  std::error_code ec;
  // With the error code overload a failed lookup doesn't throw but returns false, and so counts as
  // a missing worktree.
  if (!fs::exists(paths->worktree, ec)) {
    return fail(AppError::invalid_operation(
        "This session's substrate worktree isn't materialized on this device; open the session first to attach a "
        "worktree, then retry the merge."));
  }
  git_oid source{};
  // git_oid_fromstrn accepts shortened ids and fills the rest with zeros, so the length is checked
  // as well: "abc1234" parses with rc 0 but is refused for having 7 digits. In that case rc holds
  // no error, hence the -1 for the message.
  if (int rc = git_oid_fromstrn(&source, args.source_checkpoint_id.data(), args.source_checkpoint_id.size());
      rc != 0 || args.source_checkpoint_id.size() != GIT_OID_HEXSZ) {
    return fail(AppError::invalid_operation(fmt::format("source_checkpoint_id {} is not a valid git oid: {}",
                                                        args.source_checkpoint_id, environment::git2_error_text(rc ? rc : -1))));
  }
  // The commit the merge is to build on: the id the caller expects or, without one, the worktree's
  // HEAD as read now. Both branches go through oid_hex, so the text has one form.
  std::string target;
  if (args.expected_target_checkpoint_id) {
    git_oid id{};
    const auto& text = *args.expected_target_checkpoint_id;
    if (int rc = git_oid_fromstrn(&id, text.data(), text.size()); rc != 0 || text.size() != GIT_OID_HEXSZ) {
      return fail(AppError::invalid_operation(fmt::format("expected_target_checkpoint_id {} is not a valid git oid: {}",
                                                          text, environment::git2_error_text(rc ? rc : -1))));
    }
    target = environment::oid_hex(id);
  } else {
    auto repo = environment::open_repository(paths->worktree);
    if (!repo) return fail(AppError::internal(fmt::format("{}: open worktree: {}", kMerge, repo.error().text())));
    auto head = environment::get_head_oid(repo->get());
    if (!head) return fail(AppError::internal(fmt::format("{}: peel HEAD: {}", kMerge, head.error().text())));
    target = environment::oid_hex(*head);
  }
  TerminalStateCapture captured(services.terminal, session_id, paths->worktree);
  if (auto r = captured.capture(); !r) return fail(r.error());
  merge::MergeCheckpointRequest request;
  request.home = paths->home;
  request.sid = paths->short_sid;
  request.expected_tip = target;
  request.source = environment::oid_hex(source);
  // Matching is exact, and any value other than "fresh" or "theirs" means ours, so "Fresh" does
  // too.
  request.dot_zorv_policy = args.dot_zorv_policy == "fresh"    ? merge::DotZorvPolicy::fresh
                            : args.dot_zorv_policy == "theirs" ? merge::DotZorvPolicy::theirs
                                                               : merge::DotZorvPolicy::ours;
  request.title = trimmed(args.title);
  if (args.description && !trimmed(*args.description).empty()) request.description = trimmed(*args.description);
  request.recording_started_at_ms = captured.started();
  request.recording = captured.recording();
  request.scrollback = captured.scrollback();
  request.terminal_history = captured.terminal_history();
  request.keep_conflict_markers = args.keep_conflict_markers;
  auto merged = merge::finalize_substrate_merge(request);
  if (!merged) {
    captured.undo();
    return fail(merged.error());
  }
  // The merge commit exists from here on. Errors in the lookups below are returned without putting
  // the terminal state back.
  captured.release();
  auto repo = environment::open_repository(paths->worktree);
  if (!repo) return fail(AppError::internal(fmt::format("{}: re-open worktree: {}", kMerge, repo.error().text())));
  git_oid merge_id{};
  git_oid_fromstr(&merge_id, merged->c_str());
  git_commit* raw = nullptr;
  if (int rc = git_commit_lookup(&raw, repo->get(), &merge_id); rc != 0) {
    return fail(AppError::internal(fmt::format("{}: find new commit: {}", kMerge, environment::git2_error_text(rc))));
  }
  // Owns the commit from here. The message and author pointers used below belong to it, so it must
  // outlive them; being declared after repo, it is freed before it.
  environment::GitPtr<git_commit> commit(raw);
  SessionCheckpointRow row;
  row.id = *merged;
  row.session_id = std::string(session_id);
  // Parent 0 is the first parent; the field stays unset for a commit without parents.
  if (git_commit_parentcount(raw) > 0) row.parent_checkpoint_id = environment::oid_hex(*git_commit_parent_id(raw, 0));
  row.kind = "merge";
  row.title = request.title;
  row.description = request.description;
  row.status = "ready";
  row.head_oid = *merged;
  const char* message = git_commit_message(raw);
  // Read back from the stored commit message rather than the request, so the row shows what was
  // recorded. A null message is parsed as empty text.
  row.dvr_time_ms = parse_checkpoint_message(message ? message : "").dvr_time_ms;
  row.merged_from_checkpoint_id = request.source;
  const git_signature* author = git_commit_author(raw);
  if (author->name != nullptr && *author->name != '\0') row.created_by_display_name = author->name;
  row.hydration_status = "ready";
  row.created_at = time::format_rfc3339(time::from_unix_seconds(author->when.time));
  json::Object payload;
  payload.insert_or_assign("sessionId", json::Value(std::string(session_id)));
  payload.insert_or_assign("checkpointId", json::Value(row.id));
  // The plain command's event lacks this key and the next, so listeners can tell a merge by them.
  payload.insert_or_assign("kind", json::Value("merge"));
  payload.insert_or_assign("mergedFromCheckpointId", json::Value(request.source));
  services.emit_event("session:checkpoint_created", json::Value(std::move(payload)));
  services.push_session_refs(session_id, kMerge);
  return row;
}

}  // namespace quaverlin::substrate::checkpoint
