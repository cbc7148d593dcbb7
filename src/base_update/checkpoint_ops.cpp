#include "base_update/checkpoint_ops.hpp"

#include <git2.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base_update/context.hpp"
#include "base_update/operations.hpp"
#include "base_update/registry.hpp"
#include "db/projects.hpp"
#include "db/session_state.hpp"
#include "environment/file_history.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/repository.hpp"
#include "environment/stored_form.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/session.hpp"
#include "files/read_regular_file.hpp"
#include "logging/logger.hpp"
#include "semantic_diff/records.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/too_large_diff.hpp"
#include "semantic_merge/file_merge.hpp"
#include "session_registry/transactional_state.hpp"
#include "substrate/checkpoint/drop_checkpoint.hpp"
#include "substrate/checkpoint/restore_gate.hpp"
#include "substrate/merge/file_merge.hpp"
#include "substrate/publish/publish_error.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"
#include "paths/paths.hpp"
#include "substrate/ids.hpp"
#include "substrate/worktree/checkout.hpp"
#include "substrate/worktree/materialize.hpp"
#include "text/utf8.hpp"

namespace quaverlin::base_update {

namespace fs = std::filesystem;
using environment::GitPtr;

namespace {

struct BlockedRunSnapshot {
  std::string blocked_checkpoint_id;
  std::string old_base_oid;
  std::string new_base_oid;
  std::vector<semantic_merge::FileMergeDto> owned_files;
};

std::optional<BlockedRunSnapshot> read_blocked_run_snapshot(app::AppState& state, std::string_view session_id) {
  auto run = lookup_base_update_run(state, session_id);
  if (!run) return std::nullopt;
  std::lock_guard lock(run->mutex);
  const BaseUpdateRun& r = run->run;
  if (!r.blocked || r.phase.kind != PhaseKind::blocked) return std::nullopt;
  auto text = [&](std::string_view key) {
    const json::Value* v = r.phase.value.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  return BlockedRunSnapshot{r.blocked->checkpoint_id, text("oldBaseOid"), text("newBaseOid"), r.blocked->file_merges};
}

// One version of the file: its bytes, or only its size where it is too
// large to diff for the window (never read); neither where the file has no
// such version.
struct FileVersion {
  std::optional<std::string> bytes;
  std::uint64_t unread_size = 0;
  [[nodiscard]] bool exists() const { return bytes || unread_size > 0; }
  [[nodiscard]] std::uint64_t size() const { return bytes ? bytes->size() : unread_size; }
};

Result<FileVersion> read_blob_at(git_repository* repo, std::string_view commit_hex, const std::string& path) {
  git_oid id{};
  if (int rc = git_oid_fromstrn(&id, commit_hex.data(), commit_hex.size()); rc != 0) {
    return fail(AppError::git(fmt::format("invalid oid {}: {}", commit_hex, environment::git2_error_text(rc))));
  }
  git_commit* commit = nullptr;
  if (int rc = git_commit_lookup(&commit, repo, &id); rc != 0) {
    return fail(AppError::git(fmt::format("find commit {}: {}", commit_hex, environment::git2_error_text(rc))));
  }
  GitPtr<git_commit> owned(commit);
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, commit); rc != 0) {
    return fail(AppError::git(fmt::format("tree for {}: {}", commit_hex, environment::git2_error_text(rc))));
  }
  GitPtr<git_tree> owned_tree(tree);
  // A blob that packs small can inflate to gigabytes: its size is read from
  // its header first, as the other diff views do.
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, tree, path.c_str()) == 0) {
    GitPtr<git_tree_entry> held(entry);
    if (git_tree_entry_type(entry) == GIT_OBJECT_BLOB) {
      auto size = environment::blob_size(repo, *git_tree_entry_id(entry));
      if (!size) return fail(size.error());
      if (*size > files::kLargestFileSent) {
        return fail(AppError::io(fmt::format("{} in {} is larger than {} bytes", path, short_commit_label(commit_hex),
                                             files::kLargestFileSent)));
      }
      if (*size > semantic_diff::kLargestDiffedSide) return FileVersion{std::nullopt, *size};
    }
  } else {
    git_error_clear();
  }
  auto bytes = read_tree_blob(repo, tree, path);
  if (!bytes) return fail(bytes.error());
  return FileVersion{std::move(*bytes), 0};
}

// The session's side of a submodule, whose checked-out folder holds no
// text: the commit the session's HEAD records for it, as git shows it (the
// user's index is left behind HEAD by checkpoints). None where HEAD records
// no submodule at `path`.
Result<std::optional<std::string>> session_submodule_side(git_repository* worktree_repo, const std::string& path) {
  auto head = environment::tree_of_revision(worktree_repo, "HEAD");
  if (!head) return fail(head.error());
  if (!substrate::merge::holds_gitlink({head->get()}, path)) return std::optional<std::string>{};
  return read_tree_blob(worktree_repo, head->get(), path);
}

std::optional<std::string> blob_to_text(const std::optional<std::string>& bytes) {
  if (!bytes || semantic_merge::looks_binary(*bytes)) return std::nullopt;
  return text::lossy_utf8(*bytes);
}

// The semantic diff from the base's version to a side's: null where either
// has none (or one is binary); the sizes where one is too large to diff for
// the window, as the Changes pane answers such a file.
json::Value version_change(const std::string& path, const FileVersion& base, const FileVersion& side) {
  if (!base.exists() || !side.exists()) return json::Value();
  if (semantic_diff::too_large_to_diff(base.size(), side.size())) {
    return semantic_diff::too_large_diff_value(path, base.size(), side.size(), semantic_diff::kLargestDiffedSide);
  }
  return side_change(path, blob_to_text(base.bytes), blob_to_text(side.bytes));
}

}  // namespace

Result<std::optional<SessionDagMergeStateDto>> get_session_dag_merge_state(app::AppState& state,
                                                                           std::string_view session_id) {
  SessionDagMergeStateDto dto;
  dto.session_id = std::string(session_id);
  std::optional<std::string> old_base, new_base;
  std::vector<std::string> seen;
  if (auto snapshot = read_blocked_run_snapshot(state, session_id)) {
    old_base = snapshot->old_base_oid;
    new_base = snapshot->new_base_oid;
    const bool clean = std::all_of(snapshot->owned_files.begin(), snapshot->owned_files.end(),
                                   [](const auto& f) { return f.clean; });
    dto.nodes.push_back({snapshot->blocked_checkpoint_id, true, snapshot->owned_files, clean, false});
    seen.push_back(snapshot->blocked_checkpoint_id);
  }
  auto context = resolve_base_update_context(state, session_id);
  if (!context) return fail(context.error());
  auto repo = environment::open_repository(context->repo_path);
  if (!repo) return fail(AppError::internal(fmt::format("open substrate repo for DAG merge state: {}", repo.error().text())));
  if (auto base_tip = substrate::checkpoint::resolve_branch_tip(repo->get(), context->base_branch)) {
    git_oid base{};
    (void)git_oid_fromstr(&base, base_tip->c_str());
    git_reference_iterator* raw = nullptr;
    const std::string glob = substrate::session_ref_prefix(context->short_sid) + "lines/*";
    if (int rc = git_reference_iterator_glob_new(&raw, repo->get(), glob.c_str()); rc != 0) {
      return fail(AppError::internal(fmt::format("list session line refs: {}", environment::git2_error_text(rc))));
    }
    GitPtr<git_reference_iterator> it(raw);
    git_reference* ref = nullptr;
    while (git_reference_next(&ref, it.get()) == 0) {
      GitPtr<git_reference> owned(ref);
      const git_oid* target = git_reference_target(ref);
      if (target == nullptr || git_oid_equal(target, &base)) continue;
      const int descends = git_graph_descendant_of(repo->get(), target, &base);
      if (descends == 1) continue;
      const std::string tip = environment::oid_hex(*target);
      if (std::find(seen.begin(), seen.end(), tip) != seen.end()) continue;
      seen.push_back(tip);
      dto.nodes.push_back({tip, true, {}, false, true});
    }
    if (!new_base) new_base = *base_tip;
  }
  if (dto.nodes.empty()) return std::optional<SessionDagMergeStateDto>{};
  const std::string fallback = new_base ? *new_base : old_base.value_or("");
  dto.old_base_oid = old_base.value_or(fallback);
  dto.new_base_oid = new_base.value_or(fallback);
  return std::optional<SessionDagMergeStateDto>(std::move(dto));
}

Result<void> apply_checkpoint_resolutions(app::AppState& state, std::string_view session_id,
                                          std::string_view checkpoint_id,
                                          const std::vector<FileResolutionChoice>& resolutions) {
  auto snapshot = read_blocked_run_snapshot(state, session_id);
  if (!snapshot) return fail(AppError::invalid_operation("This session has no blocked base-update commit to resolve."));
  if (checkpoint_id != snapshot->blocked_checkpoint_id) {
    return fail(AppError::invalid_operation(fmt::format(
        "Resolution target {} no longer matches the orchestrator's blocked commit {}; the run advanced or restarted - "
        "re-open the resolver and try again.",
        checkpoint_id, snapshot->blocked_checkpoint_id)));
  }
  return apply_base_update_resolutions(state, session_id, resolutions, {}, checkpoint_id);
}

Result<std::string> launch_checkpoint_merge_tool(app::AppState& state, std::string_view session_id,
                                                 std::string_view checkpoint_id, std::string_view file_path,
                                                 const std::optional<std::string>& tool_id_override) {
  auto snapshot = read_blocked_run_snapshot(state, session_id);
  if (!snapshot) return fail(AppError::invalid_operation("This session has no blocked base-update commit to merge."));
  if (checkpoint_id != snapshot->blocked_checkpoint_id) {
    return fail(AppError::invalid_operation(fmt::format(
        "Merge target {} no longer matches the orchestrator's blocked commit {}; the run advanced or restarted - "
        "re-open the resolver and try again.",
        checkpoint_id, snapshot->blocked_checkpoint_id)));
  }
  auto text = launch_base_update_merge_tool(state, session_id, file_path, tool_id_override);
  if (!text) return fail(text.error());
  return text::lossy_utf8(*text);
}

Result<DropCheckpointResult> drop_checkpoint_with_cascade(app::AppState& state, std::string_view session_id,
                                                          std::string_view checkpoint_id) {
  git_oid parsed{};
  if (checkpoint_id.empty() || checkpoint_id.size() > 40 ||
      git_oid_fromstrn(&parsed, checkpoint_id.data(), checkpoint_id.size()) != 0) {
    return fail(AppError::invalid_operation(
        fmt::format("checkpoint id {} is not a valid git oid: {}", checkpoint_id,
                    checkpoint_id.empty() ? "the id is empty" : "not a hexadecimal object id")));
  }
  auto context = resolve_base_update_context(state, session_id);
  if (!context) return fail(context.error());
  if (auto snapshot = read_blocked_run_snapshot(state, session_id)) {
    return fail(AppError::invalid_operation(fmt::format(
        "This session is in the middle of a base update (blocked on commit {}). Cancel or finish the base update before "
        "dropping checkpoints.",
        snapshot->blocked_checkpoint_id)));
  }
  // The worktree follows the rewound line under the drop's lock; unsaved
  // work the files it writes would lose refuses the drop.
  auto dropped = substrate::checkpoint::drop_commit_with_cascade(context->repo_path, context->short_sid,
                                                                 environment::oid_hex(parsed), context->base_branch,
                                                                 context->worktree_path);
  if (!dropped) {
    using K = substrate::checkpoint::DropCommitError::Kind;
    const auto kind = dropped.error().kind;
    if (kind == K::open_repo || kind == K::git) return fail(AppError::internal(dropped.error().message));
    return fail(AppError::invalid_operation(dropped.error().message));
  }
  // The lines stand rewound here whatever origin does; what origin did not
  // take is said beside the drop, and the session's next push delivers it.
  std::vector<std::string> warnings;
  auto log = logging::logger("quaverlin_lib::domain::semantic_merge");
  if (dropped->recovery_folder) {
    log->warn("drop_checkpoint_with_cascade: ignored files in the way were moved to {}",
              dropped->recovery_folder->string());
    warnings.push_back(fmt::format("Ignored files in the way of the files the drop put back were moved to {}",
                                   dropped->recovery_folder->string()));
  }
  if (dropped->worktree_error) {
    warnings.push_back(fmt::format("The checkpoints were dropped, but the worktree's files could not all follow ({}). "
                                   "Restore the session's current checkpoint to bring them in line.",
                                   *dropped->worktree_error));
  }
  const auto not_on_origin = [&](std::string_view reason) {
    warnings.push_back(fmt::format("The checkpoints were dropped on this device only: origin could not be updated "
                                   "({}). The drop is kept here and goes to origin with the session's next push.",
                                   reason));
  };
  const OriginAccess access = origin_access(state, session_id);
  if (access.tokens) {
    // Within the session push's limit and until the program stops: a silent
    // origin must not hold the drop, which stands whatever origin does.
    const environment::RemoteDeadline limit(runs_of(state).line_push_limit.load(), state.runtime().stop_token());
    // The lines go back on origin first: the session's push sends a line
    // only forward, and origin holds them at the dropped checkpoints.
    auto lines = substrate::publish::push_rewound_lines(context->repo_path, context->short_sid,
                                                        dropped->rewound_line_refs, dropped->rewound_to,
                                                        *access.tokens);
    if (lines && !lines->empty()) {
      logging::logger(kLogTarget)
          ->warn("drop_checkpoint_with_cascade: origin holds {} line(s) of {} at checkpoints this device did not "
                 "drop (another device moved them on), left as they are: {}",
                 lines->size(), context->short_sid, fmt::join(*lines, ", "));
    }
    auto pushed = lines ? substrate::publish::push_session_refs(context->repo_path, context->short_sid, *access.tokens)
                        : substrate::publish::PublishResult<std::size_t>(std::unexpected(lines.error()));
    const bool others_moved_on = lines && !lines->empty();
    if (others_moved_on) {
      warnings.push_back(fmt::format(
          "Another device moved {} line(s) of this session on from the dropped checkpoints; those lines were left as "
          "they are on origin.",
          lines->size()));
    }
    // Those lines only go forward, and origin refuses them as behind (or the
    // git library does, lacking what origin holds): that refusal is the
    // warning above, not a drop origin missed.
    const auto only_behind = [](const substrate::publish::PublishError& error) {
      return substrate::publish::refused_only_as_outdated(error) ||
             (error.kind == substrate::publish::PublishError::Kind::git && error.git_code == GIT_ENONFASTFORWARD);
    };
    if (!pushed && !(others_moved_on && only_behind(pushed.error()))) {
      // Not queued for the line pushes' retry: that retry archives the old
      // tip and counts an origin line that descends from the new one as
      // already taken, which a rewound line always is there. The dropped
      // tips recorded here keep a fetch from bringing the checkpoints back
      // until the session's next push takes the rewind to origin.
      logging::logger(kLogTarget)
          ->warn("drop_checkpoint_with_cascade: push of {}'s rewound lines failed; origin still has the dropped "
                 "checkpoints: {}",
                 context->short_sid, pushed.error().message);
      not_on_origin(pushed.error().message);
    }
  } else if (access.clone_url) {
    not_on_origin(access.account_error.value_or("no account reaches it"));
  }
  if (auto db = state.db().try_get()) {
    db::PublishState stored;
    stored.current_checkpoint_id = dropped->new_current_checkpoint_id;
    (void)db::write_session_publish_state(*db, session_id, stored);
  }
  DropCheckpointResult result;
  result.dropped_checkpoint_ids = dropped->dropped_checkpoint_ids;
  std::sort(result.dropped_checkpoint_ids.begin(), result.dropped_checkpoint_ids.end());
  result.new_current_checkpoint_id = dropped->new_current_checkpoint_id;
  result.warnings = std::move(warnings);
  events::payloads::CheckpointsDroppedPayload payload;
  payload.session_id = std::string(session_id);
  payload.root_checkpoint_id = std::string(checkpoint_id);
  payload.dropped_checkpoint_ids = result.dropped_checkpoint_ids;
  events::emit_event(state.events(), events::names::session_checkpoints_dropped, payload);
  return result;
}

Result<std::optional<semantic_merge::FileMergeDiffsDto>> get_session_base_merge_file_diffs(app::AppState& state,
                                                                                          std::string_view session_id,
                                                                                          std::string_view path) {
  const fs::path given{std::string(path)};
  if (given.is_absolute() || std::any_of(given.begin(), given.end(), [](const fs::path& p) { return p == ".."; })) {
    return fail(AppError::invalid_operation(fmt::format("Invalid file path {}: it must stay inside the worktree.", path)));
  }
  auto sessions = state.sessions();
  if (!sessions) return fail(AppError::internal("Session manager not initialized"));
  auto session = sessions->get_session_state(session_id);
  if (!session) return std::optional<semantic_merge::FileMergeDiffsDto>{};
  auto db = state.db().get();
  if (!db) return fail(AppError::internal("db not initialized"));
  auto project = db::fetch_project(*db->pool, session->project_id);
  if (!project) return fail(project.error());
  auto repo = environment::open_repository(project->path);
  if (!repo) return fail(repo.error());
  const std::string base_branch = session->base_branch && !session->base_branch->empty() ? *session->base_branch : "main";
  auto stored = session_registry::read_session_transactional_state(*sessions, session_id);
  if (!stored) return fail(stored.error());
  if (!*stored || !(*stored)->upstream_base_tip_oid) return std::optional<semantic_merge::FileMergeDiffsDto>{};
  const std::string start = *(*stored)->upstream_base_tip_oid;
  auto tip = substrate::checkpoint::resolve_branch_tip(repo->get(), base_branch);
  if (!tip || *tip == start) return std::optional<semantic_merge::FileMergeDiffsDto>{};
  const fs::path worktree =
      substrate::worktree::session_worktree_dir(paths::quaverlin_home_dir(), substrate::short_sid_for(session_id));
  const std::string file(path);
  // As large as a file sent to a client, no more (an agent's data set).
  std::error_code ec;
  const fs::path on_disk = worktree / given;
  if (fs::is_regular_file(fs::symlink_status(on_disk, ec))) {
    const auto size = fs::file_size(on_disk, ec);
    if (!ec && size > files::kLargestFileSent) {
      return fail(AppError::io(fmt::format("{} is larger than {} bytes", on_disk.string(), files::kLargestFileSent)));
    }
  }
  auto base = read_blob_at(repo->get(), start, file);
  if (!base) return fail(base.error());
  auto theirs = read_blob_at(repo->get(), *tip, file);
  if (!theirs) return fail(theirs.error());
  // The worktree's side as git compares it with a blob, as the Changes pane
  // reads it: a link an agent left there is its target's text, never what
  // it points to; a pipe is nothing; a file checked out with other line
  // endings is in the form git stores it, not changed in every line.
  auto wt = environment::open_work_tree_at(worktree);
  if (!wt) return fail(wt.error());
  auto entry = environment::read_stored_worktree_entry(wt->get(), worktree, file);
  if (!entry) return fail(entry.error());
  FileVersion ours{std::move(*entry), 0};
  if (!ours.bytes && fs::is_directory(fs::symlink_status(on_disk, ec))) {
    auto recorded = session_submodule_side(wt->get(), file);
    if (!recorded) return fail(recorded.error());
    ours.bytes = std::move(*recorded);
  }
  if (ours.bytes && ours.bytes->size() > semantic_diff::kLargestDiffedSide) {
    ours = FileVersion{std::nullopt, ours.bytes->size()};
  }
  semantic_merge::FileMergeDiffsDto dto;
  dto.path = file;
  dto.base_ours_diff = version_change(file, *base, ours);
  dto.base_theirs_diff = version_change(file, *base, *theirs);
  return std::optional<semantic_merge::FileMergeDiffsDto>(std::move(dto));
}

}  // namespace quaverlin::base_update
