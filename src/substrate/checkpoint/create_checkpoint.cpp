/*
 * Saves a session's worktree as a manual checkpoint and returns the row describing it. The entry
 * point takes the session's write lock, refuses a worktree in the middle of a git operation or
 * merge, and reads HEAD, whose commit becomes both the parent and the tip the line must still have
 * when it moves. The commit step receives a callback that stores the recording and scrollback, and
 * calls it between capturing the tree and creating the commit. If the commit step fails, the entry
 * point deletes the recorded chunk files and restores the scrollback it read beforehand.
 */
#include "substrate/checkpoint/create_checkpoint.hpp"

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "environment/git_operation.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "substrate/checkpoint/checkpoint_message.hpp"
#include "substrate/gitattributes.hpp"
#include "substrate/guard_hook.hpp"
#include "substrate/ids.hpp"
#include "substrate/merge/session_merge.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/stage_worktree.hpp"
#include "substrate/worktree/staging.hpp"
#include "substrate/zorv/payload_commit.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "time/clock.hpp"

namespace quaverlin::substrate::checkpoint {

namespace fs = std::filesystem;
using environment::GitPtr;
using environment::oid_hex;

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::domain::session_checkpoint";

// Gives failures one wording: what "commit" and cause "x" read "substrate commit failed: x".
AppError internal(std::string_view what, std::string_view cause) {
  return AppError::internal(fmt::format("substrate {} failed: {}", what, cause));
}

// Subtracts without wrapping around. The difference can overflow upwards only when b is negative
// and downwards only when it is not, so the sign of b picks the limit: the largest value minus -1
// stays the largest value, and 5000 minus 2000 is plainly 3000.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// The line HEAD names and the commit at its tip, read together so that the checkpoint's parent and
// the ref to move belong to each other.
struct Head {
  std::string line_ref;
  GitPtr<git_commit> commit;
};

Result<Head> resolve_head(git_repository* repo) {
  git_reference* head = nullptr;
  if (int rc = git_reference_lookup(&head, repo, "HEAD"); rc != 0) {
    return fail(internal("HEAD resolution", environment::git2_error_text(rc)));
  }
  GitPtr<git_reference> owned(head);
  std::string line_ref;
  // The lookup returns HEAD itself without following it, so its type tells an attached HEAD from a
  // detached one. A detached HEAD leaves line_ref empty and is refused below, as there is no line
  // to move.
  if (git_reference_type(head) == GIT_REFERENCE_SYMBOLIC) line_ref = git_reference_symbolic_target(head);
  git_object* obj = nullptr;
  // Peeling follows HEAD through its line to a commit, so a line that has no commit yet fails
  // here.
  if (int rc = git_reference_peel(&obj, head, GIT_OBJECT_COMMIT); rc != 0) {
    return fail(internal("HEAD resolution", environment::git2_error_text(rc)));
  }
  if (line_ref.empty()) {
    // No GitPtr owns the object yet, so this path has to free it by hand.
    git_object_free(obj);
    return fail(internal("HEAD resolution", "HEAD is not attached to a session line"));
  }
  return Head{line_ref, GitPtr<git_commit>(reinterpret_cast<git_commit*>(obj))};
}

// `write_state` stores the terminal state once the tree is known to differ
// from the parent's: a refused checkpoint never reads the recording.
Result<SessionCheckpointRow> commit_checkpoint_tree(git_repository* repo, const Head& head,
                                                    const CheckpointRequest& request, std::string_view sid,
                                                    const std::function<Result<void>()>& write_state) {
  auto captured = capture_checkpoint_tree(repo, kLogTarget, "substrate_create_checkpoint");
  if (!captured) return fail(captured.error());
  const git_oid& tree_id = captured->id;
  const GitPtr<git_tree>& tree = captured->tree;
  // Git names a tree by its content, so equal ids mean equal files and no diff is needed.
  if (git_oid_equal(&tree_id, git_commit_tree_id(head.commit.get()))) {
    return fail(AppError::invalid_operation(
        "No changes to capture - the working tree is identical to the previous checkpoint."));
  }
  if (auto r = write_state(); !r) return fail(r.error());
  auto signature = repository_signature(repo);
  if (!signature) return fail(internal("signature", "no signature could be built"));
  std::optional<std::int64_t> offset;
  // The offset is the time since the recording began: a start of 1000000 and a clock at 1004500
  // give 4500. Without a start time, both the trailer and the row's value stay absent.
  if (request.recording_started_at_ms) {
    offset = saturating_sub(time::now_unix_millis(), *request.recording_started_at_ms);
  }
  const std::string message = manual_checkpoint_message(request.title, request.description, offset);
  git_oid commit{};
  const git_commit* parents[] = {head.commit.get()};
  // The null ref name makes git store the commit without moving any ref. Until attach_checkpoint
  // succeeds it is on no line, so a failure after this point leaves the session's history as it
  // was.
  if (int rc = git_commit_create(&commit, repo, nullptr, signature.get(), signature.get(), nullptr, message.c_str(),
                                 tree.get(), 1, parents);
      rc != 0) {
    return fail(internal("commit", environment::git2_error_text(rc)));
  }
  const std::string commit_hex = oid_hex(commit);
  // The reflog entry takes just the title's first line; a title without a newline is used whole.
  const std::string reflog = fmt::format("checkpoint: {}", request.title.substr(0, request.title.find('\n')));
  if (auto r = attach_checkpoint(repo, request.worktree, sid, commit, "checkpoint",
                                 {head.line_ref, *git_commit_id(head.commit.get()), reflog});
      !r) {
    return fail(r.error());
  }
  // The user's index is left exactly as it is; it is kept beside the
  // checkpoint when it differs from the checkpoint's tree, so that restoring
  // the checkpoint gives those entries back.
  git_commit* created = nullptr;
  // The line has already moved here, so a failed lookup skips keeping the index instead of
  // reporting a checkpoint that exists as failed.
  if (git_commit_lookup(&created, repo, &commit) == 0) {
    GitPtr<git_commit> owned(created);
    worktree::keep_user_staging(repo, checkpoint_staging_ref_name(sid, commit_hex), created, tree_id);
  }
  SessionCheckpointRow row;
  row.id = commit_hex;
  row.session_id = request.session_id;
  row.parent_checkpoint_id = oid_hex(*git_commit_id(head.commit.get()));
  row.kind = "manual_restore_point";
  row.title = request.title;
  row.description = request.description;
  row.status = "ready";
  row.head_oid = commit_hex;
  row.dvr_time_ms = offset;
  row.hydration_status = "ready";
  if (signature->name != nullptr && *signature->name != '\0') row.created_by_display_name = signature->name;
  // Taken from the signature and not from a new clock reading, so the row shows the time stored in
  // the commit, in whole seconds.
  row.created_at = time::format_rfc3339(time::from_unix_seconds(signature->when.time));
  row.still_changing = captured->captured.still_changing;
  row.nested_repositories = captured->captured.nested_repositories;
  return row;
}

}  // namespace

Result<void> attach_checkpoint(git_repository* repo, const fs::path& worktree, std::string_view sid,
                               const git_oid& commit, std::string_view source, const LineMove& line) {
  const std::string commit_hex = oid_hex(commit);
  if (auto r = zorv::write_payload_metadata(worktree, commit_hex, source); !r) {
    return fail(internal("payload metadata write", r.error().display()));
  }
  if (auto r = zorv::write_payload_commit(repo, zorv::session_state_dir(worktree), sid, commit); !r) {
    return fail(internal("payload ref write", r.error().display()));
  }
  // The line moves last, and only from the tip the checkpoint was built on.
  git_reference* moved = nullptr;
  // The 1 allows replacing the existing ref, and line.from makes git do so only if the ref still
  // points there. If the line went from A to B after A was read, the call fails and B stays the
  // tip.
  if (int rc = git_reference_create_matching(&moved, repo, line.ref.c_str(), &commit, 1, &line.from, line.reflog.c_str());
      rc != 0) {
    git_reference* payload_ref = nullptr;
    if (git_reference_lookup(&payload_ref, repo, payload_ref_name(sid, commit_hex).c_str()) == 0) {
      git_reference_delete(payload_ref);
      git_reference_free(payload_ref);
    }
    return fail(internal("commit", environment::git2_error_text(rc)));
  }
  git_reference_free(moved);
  return {};
}

std::vector<fs::path> join_chunk_paths(const fs::path& state_dir, std::vector<std::string> names) {
  std::vector<fs::path> paths;
  paths.reserve(names.size());
  for (auto& name : names) paths.push_back(state_dir / std::move(name));
  return paths;
}

Result<std::vector<fs::path>> write_captured_recording(const fs::path& worktree,
                                                       const std::optional<fs::path>& recording) {
  if (!recording) return std::vector<fs::path>{};
  // The writer returns bare file names; they are joined onto the state folder below so that the
  // caller can delete the files by path.
  auto names = zorv::write_recording_state_from(worktree, *recording);
  if (!names) return fail(AppError::internal(fmt::format("substrate recording chunk write failed: {}", names.error().display())));
  return join_chunk_paths(zorv::session_state_dir(worktree), std::move(*names));
}

Result<SessionCheckpointRow> substrate_create_checkpoint(const CheckpointRequest& request) {
  auto repo = environment::open_work_tree_at(request.worktree);
  if (!repo) return fail(internal("worktree open", repo.error().text()));
  const std::string sid = short_sid_for(request.session_id);
  // The common folder is the one linked worktrees share, so the lock does not depend on which
  // worktree is open. It stays in scope until return and so covers the rollback as well.
  auto lock = SessionWriteLock::acquire(environment::git_text(git_repository_commondir(repo->get())), sid);
  if (!lock) return fail(lock.error());
  // Read under the lock, before anything is written: a merge stopped in the
  // worktree ends against the HEAD it stopped on, and a checkpoint would
  // move that HEAD to the files as they stand, conflict markers and all (a
  // rebase has HEAD on no line at all).
  if (auto idle = environment::refuse_during_git_operation(repo->get(), "saving a checkpoint"); !idle) return fail(idle.error());
  auto head = resolve_head(repo->get());
  if (!head) return fail(head.error());
  // A checkpoint merge written into the worktree is not git's, and no git
  // state shows it: its files hold conflict markers, or only the
  // workspace's side of a conflict no marker shows, until it is saved as
  // the merge (which checks both) or cancelled.
  if (auto settled = merge::refuse_while_merge_settling(repo->get()); !settled) return fail(settled.error());
  if (auto r = ensure_worktree_gitattributes(request.worktree); !r) {
    return fail(internal(".gitattributes enforce", r.error()));
  }
  // Has to be read before write_state can replace the scrollback, since roll_back restores from
  // this snapshot.
  auto snapshot = zorv::read_scrollback_state(request.worktree);
  if (!snapshot) return fail(internal("scrollback snapshot", snapshot.error().display()));
  std::vector<fs::path> chunks;
  // Holds chunks by reference, so it sees the files write_state adds later. Cleanup problems are
  // logged and not returned: the caller gets the error that stopped the checkpoint.
  auto roll_back = [&](AppError error) -> Result<SessionCheckpointRow> {
    for (const auto& chunk : chunks) {
      std::error_code ec;
      fs::remove(chunk, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        logging::logger(kLogTarget)->warn(
            "substrate_create_checkpoint: failed to clean uncommitted recording chunk {} after checkpoint error: {}",
            chunk.string(), ec.message());
      }
    }
    if (auto r = zorv::restore_scrollback_state(*snapshot); !r) {
      logging::logger(kLogTarget)->warn("substrate_create_checkpoint: failed to restore scrollback after checkpoint error: {}",
                                        r.error().display());
    }
    return fail(std::move(error));
  };
  auto write_state = [&]() -> Result<void> {
    auto written = write_captured_recording(request.worktree, request.recording);
    if (!written) return fail(written.error());
    // Filled before the scrollback is written, so that when that write fails roll_back already
    // knows which chunk files to delete.
    chunks = std::move(*written);
    if (request.scrollback) {
      if (auto r = zorv::write_scrollback_state(request.worktree, *request.scrollback); !r) {
        return fail(internal("scrollback write", r.error().display()));
      }
    }
    return {};
  };
  auto row = commit_checkpoint_tree(repo->get(), *head, request, sid, write_state);
  // This also runs when the tree was unchanged. No chunks are listed then, and the scrollback is
  // restored to what the snapshot holds.
  if (!row) return roll_back(row.error());
  return row;
}

}  // namespace quaverlin::substrate::checkpoint
