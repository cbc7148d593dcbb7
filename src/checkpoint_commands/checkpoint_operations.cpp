/*
 * Carries out a session's checkpoint operations: finds its project and worktree, turns ids into
 * commits, hands the git work to the substrate functions and announces changes as events. Restores
 * to a checkpoint share one path that checks the commit against the session's own list; the
 * restore to the base tip builds its context without that check. A merge goes in steps: it is
 * prepared in the worktree, sides may be chosen, then it is abandoned or saved as a checkpoint. No
 * step keeps anything in memory here for the next; each looks up session, project and worktree
 * afresh.
 */
#include "checkpoint_commands/checkpoint_operations.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "checkpoint_commands/session_services.hpp"
#include "environment/repository.hpp"
#include "paths/paths.hpp"
#include "platform/memory_return.hpp"
#include "session_registry/state_refresh.hpp"
#include "projects/config_branch.hpp"
#include "session_workspace/session_lookup.hpp"
#include "session_workspace/session_worktree.hpp"
#include "substrate/base_tip.hpp"
#include "substrate/checkpoint/checkpoint_command.hpp"
#include "substrate/checkpoint/list_checkpoints.hpp"
#include "substrate/ids.hpp"
#include "substrate/merge/checkpoint_merge.hpp"

namespace quaverlin::checkpoint_commands {

namespace fs = std::filesystem;
using substrate::checkpoint::CheckpointRestoreContext;

namespace {

// The reason the restore paths give to find_session_project; the merge steps give the one below.
constexpr std::string_view kGitBacked = "restore requires a Git-backed repository";
constexpr std::string_view kMergeRefusal = "the substrate cherry-pick merge can't run against it.";

// True for no value, an empty string and one made only of spaces, tabs or line breaks, so a field
// that is set but holds no name falls through to the next source.
bool blank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\r\n") == std::string::npos;
}

// The session's own base branch, else the one its stored row names (the
// registry may hold an entry without it), else the project's development
// branch, else "main". Never fails: a failed read falls through.
std::string session_base_branch(app::AppState& state, const session_workspace::SessionProject& place) {
  if (!blank(place.session.base_branch)) return *place.session.base_branch;
  // With no database at hand this source is skipped, not reported, and the project config is tried
  // next.
  if (auto db = state.db().try_get()) {
    auto stored = db->pool->fetch_optional("SELECT base_branch FROM sessions_v2 WHERE id = ?", {place.session.id},
                                           [](db::Row& r) { return r.optional_text("base_branch"); });
    // Three layers are peeled off in turn: the query succeeded, a row was found, and its column
    // holds a name that isn't blank. For a session with base_branch "  " and a stored "develop",
    // the first check fails and this one returns "develop".
    if (stored && *stored && !blank(**stored)) return ***stored;
  }
  if (auto config = projects::load_project_config(place.bare); config && *config && (*config)->git &&
                                                              !blank((*config)->git->development_branch)) {
    return *(*config)->git->development_branch;
  }
  return "main";
}

// Compares ids without regard to letter case, so "AB12" equals "ab12", but the lengths must match:
// a shortened id never equals the full one. The cast to unsigned char is needed because
// std::tolower is undefined for negative char values.
bool same_id(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The context of a restore to any commit of the project: only the restore
// to the base tip, which is no checkpoint, takes it without the check.
Result<CheckpointRestoreContext> restore_context(app::AppState& state, const std::string& session_id,
                                                 const std::string& checkpoint_text, const git_oid& checkpoint) {
  // Both lookups come before any field is filled, so the caller gets either a complete context or
  // the first error.
  auto place = session_workspace::find_session_project(state, session_id, kGitBacked);
  if (!place) return fail(place.error());
  auto worktree = session_workspace::require_session_worktree(state, session_id);
  if (!worktree) return fail(worktree.error());
  CheckpointRestoreContext context;
  context.checkpoint_id = checkpoint_text;
  context.base_branch = session_base_branch(state, *place);
  context.home_dir = paths::quaverlin_home_dir();
  context.bare_repo_path = place->bare;
  context.worktree_path = *worktree;
  context.short_sid = substrate::short_sid_for(session_id);
  // The hex is made from the parsed commit, not from the caller's text, which is kept apart in
  // checkpoint_id. The ownership check works on this field.
  context.checkpoint_oid = environment::oid_hex(checkpoint);
  return context;
}

// The context of a restore to one of the session's own checkpoints, `own`
// when the caller read them already, else read once the rest is known.
Result<CheckpointRestoreContext> own_restore_context(app::AppState& state, const std::string& session_id,
                                                     const std::string& checkpoint_text, const git_oid& checkpoint,
                                                     const OwnCheckpoints* own) {
  auto context = restore_context(state, session_id, checkpoint_text, checkpoint);
  if (!context) return fail(context.error());
  // Declared outside the branch because `own` may point into it: a list read here has to live
  // until the check below is done.
  std::optional<OwnCheckpoints> read;
  if (own == nullptr) {
    auto listed = OwnCheckpoints::read(state, session_id);
    if (!listed) return fail(listed.error());
    // emplace returns a reference to the list now stored in `read`; from here on both cases go
    // through the same pointer.
    own = &read.emplace(std::move(*listed));
  }
  // The commit checked is the one the restore writes, whatever the text:
  // another session's commit (its WIP above all) or one of the project's
  // would otherwise land in this worktree and go out under this session's
  // refs.
  if (auto mine = own->require(context->checkpoint_oid, checkpoint_text); !mine) return fail(mine.error());
  return context;
}

}  // namespace

// Takes a snapshot of the session's checkpoint ids. No limit is passed, since an id cut off by one
// would be refused as not belonging to the session. A checkpoint made after the read isn't in the
// list, so a caller that holds on to one must read it again to accept newer ids. For a review-only
// session the list is empty and every id is refused.
Result<OwnCheckpoints> OwnCheckpoints::read(app::AppState& state, const std::string& session_id) {
  auto checkpoints = list_session_checkpoints(state, session_id, std::nullopt);
  if (!checkpoints) return fail(checkpoints.error());
  OwnCheckpoints own;
  own.ids_.reserve(checkpoints->size());
  for (auto& row : *checkpoints) own.ids_.push_back(std::move(row.id));
  return own;
}

// Looks for `id` in the snapshot, ignoring letter case. `shown` plays no part in the match; it is
// what the error quotes, so a caller can check the normalized hex and still report the text the
// user gave.
Result<void> OwnCheckpoints::require(std::string_view id, std::string_view shown) const {
  if (std::ranges::none_of(ids_, [&](const std::string& own) { return same_id(own, id); })) {
    return fail(AppError::not_found("Checkpoint not found: " + std::string(shown)));
  }
  return {};
}

// One-off form of the check: reads the list, uses it once and drops it. The id is compared as
// given, without being parsed, so it must be the full id. With several ids to check, read
// OwnCheckpoints once and call require on it for each.
Result<void> require_own_checkpoint(app::AppState& state, const std::string& session_id,
                                    std::string_view checkpoint_id) {
  auto own = OwnCheckpoints::read(state, session_id);
  if (!own) return fail(own.error());
  return own->require(checkpoint_id);
}

// Reads the session's checkpoints itself, after the worktree and project have been found.
Result<CheckpointRestoreContext> resolve_checkpoint_restore_context(app::AppState& state, const std::string& session_id,
                                                                   const std::string& checkpoint_text,
                                                                   const git_oid& checkpoint) {
  return own_restore_context(state, session_id, checkpoint_text, checkpoint, nullptr);
}

// Uses the list the caller already holds, which saves a second read; `own` is only borrowed for
// the length of the call. It must come from the same session, as nothing here compares the two.
Result<CheckpointRestoreContext> resolve_checkpoint_restore_context(app::AppState& state, const std::string& session_id,
                                                                   const std::string& checkpoint_text,
                                                                   const git_oid& checkpoint,
                                                                   const OwnCheckpoints& own) {
  return own_restore_context(state, session_id, checkpoint_text, checkpoint, &own);
}

namespace {

Result<RestoreCheckpointResult> run_restore(app::AppState& state, const std::string& session_id,
                                           const CheckpointRestoreContext& context) {
  // The services are built from the terminal, so the local is kept in scope until the restore has
  // returned.
  auto terminal = session_terminal(state);
  auto services = restore_services(state, *terminal);
  return substrate::checkpoint::substrate_restore_checkpoint(services, session_id, context);
}

void emit_checkpoint_restored(app::AppState& state, const std::string& session_id,
                              const std::optional<std::string>& checkpoint_id) {
  json::Object payload;
  payload.insert_or_assign("sessionId", json::Value(session_id));
  // The key is present in both cases: a restore to a checkpoint sends its id, the restore to base
  // sends null. Listeners can tell the two apart by that.
  payload.insert_or_assign("checkpointId", checkpoint_id ? json::Value(*checkpoint_id) : json::Value(nullptr));
  emit_json_event(state, "session:checkpoint_restored", json::Value(std::move(payload)));
}

// A hexadecimal object id of at most 40 digits (a shorter one is zero-filled).
std::optional<git_oid> parse_oid(std::string_view text, int& rc) {
  // An empty or overlong text is turned down before libgit2 sees it, with rc set to -1. The
  // zero-filling means that "ab12" parses to ab12 followed by 36 zeros, not to the commit that
  // starts with ab12; success here says nothing about whether such a commit exists.
  git_oid id{};
  rc = text.empty() || text.size() > GIT_OID_HEXSZ ? -1 : git_oid_fromstrn(&id, text.data(), text.size());
  if (rc != 0) return std::nullopt;
  return id;
}

std::string oid_error_text(int rc) {
  const git_error* error = git_error_last();
  if (rc != 0 && error != nullptr && error->message != nullptr && *error->message != '\0') return error->message;
  return "unable to parse OID - contains invalid characters or has the wrong length";
}

// The path shared by both restore_session_checkpoint overloads; a null `own` means the list is
// still to be read. The steps run from cheap to costly: worktree, id syntax, ownership, and only
// then the restore that changes files.
Result<RestoreCheckpointResult> restore_own_checkpoint(app::AppState& state, const std::string& session_id,
                                                       const std::string& checkpoint_id, const OwnCheckpoints* own) {
  // Checked first so that a session without a worktree is reported as such, even when the id is
  // malformed too.
  if (auto worktree = session_workspace::require_session_worktree(state, session_id); !worktree) {
    return fail(worktree.error());
  }
  int rc = 0;
  const auto oid = parse_oid(checkpoint_id, rc);
  if (!oid) {
    return fail(AppError::invalid_operation(
        fmt::format("Substrate checkpoint id must be a commit OID; got {}: {}", checkpoint_id, oid_error_text(rc))));
  }
  // A shortened id gets past the parser but fails here: its zero-filled form matches none of the
  // session's full ids, so the caller sees "Checkpoint not found".
  auto context = own_restore_context(state, session_id, checkpoint_id, *oid, own);
  if (!context) return fail(context.error());
  auto result = run_restore(state, session_id, *context);
  if (!result) return fail(result.error());
  // "base-update-required" is a successful result that asks for another step first, so it is
  // returned to the caller but not announced as a restore. The event carries the id from the
  // result, not the one passed in.
  if (result->status != "base-update-required") emit_checkpoint_restored(state, session_id, result->checkpoint_id);
  return result;
}

}  // namespace

Result<SessionCheckpointRow> create_session_checkpoint(app::AppState& state, const std::string& session_id,
                                                       const std::string& title,
                                                       std::optional<std::string> description) {
  auto terminal = session_terminal(state);
  auto services = checkpoint_services(state, *terminal);
  // The row is held in a local instead of being returned at once, so that the memory call runs
  // after the capture, whether it succeeded or failed.
  auto row = substrate::checkpoint::create_session_checkpoint(services, session_id, title, std::move(description));
  // The capture and its payload were large work: what they freed goes back.
  platform::return_free_memory();
  return row;
}

Result<std::vector<SessionCheckpointRow>> list_session_checkpoints(app::AppState& state, const std::string& session_id,
                                                                   std::optional<std::int64_t> limit) {
  // A review-only session answers with an empty list before the worktree is asked for; otherwise
  // the lookup below could turn a plain listing into an error.
  if (session_workspace::is_review_only_session(session_id)) return std::vector<SessionCheckpointRow>{};
  auto worktree = session_workspace::require_session_worktree(state, session_id);
  if (!worktree) return fail(worktree.error());
  return substrate::checkpoint::list_substrate_checkpoints(*worktree, session_id, limit);
}

Result<RestoreCheckpointResult> restore_session_checkpoint(app::AppState& state, const std::string& session_id,
                                                           const std::string& checkpoint_id) {
  return restore_own_checkpoint(state, session_id, checkpoint_id, nullptr);
}

Result<RestoreCheckpointResult> restore_session_checkpoint(app::AppState& state, const std::string& session_id,
                                                           const std::string& checkpoint_id,
                                                           const OwnCheckpoints& own) {
  return restore_own_checkpoint(state, session_id, checkpoint_id, &own);
}

// Restores the worktree to the present tip of the session's base branch. The target is a commit of
// the project and not one of the session's checkpoints, so this goes through restore_context
// directly; own_restore_context would refuse it.
Result<void> restore_session_to_base(app::AppState& state, const std::string& session_id) {
  if (auto worktree = session_workspace::require_session_worktree(state, session_id); !worktree) {
    return fail(worktree.error());
  }
  auto session = session_workspace::find_session(state, session_id);
  if (!session) return fail(session.error());
  // Stricter than session_base_branch, which would go on to the stored row, the project config and
  // "main". Here a guessed branch would replace the worktree's contents with the wrong tree, so a
  // blank name is an error.
  if (blank(session->base_branch)) {
    return fail(AppError::invalid_operation("Session " + session_id + " has no base_branch; restore-to-base needs one"));
  }
  const std::string base = *session->base_branch;
  auto place = session_workspace::find_session_project(state, session_id, kGitBacked);
  if (!place) return fail(place.error());
  git_oid tip{};
  {
    auto bare = environment::open_repository(place->bare);
    if (!bare) return fail(AppError::internal("bare repo open failed: " + bare.error().text()));
    // Where the base stands as the base update and the restore gate see it:
    // origin's branch unless the local one descends from it, else the local
    // one. The error names origin's copy, the last place looked in.
    auto tips = substrate::base_tips(bare->get(), base);
    if (!tips) {
      return fail(AppError::not_found(fmt::format("Base branch {} not found in bare repo: reference '{}' not found",
                                                  base, "refs/remotes/origin/" + base)));
    }
    tip = tips->current;
  }
  const std::string tip_hex = environment::oid_hex(tip);
  auto context = restore_context(state, session_id, tip_hex, tip);
  if (!context) return fail(context.error());
  // restore_context has filled in a branch by its own fallback order. Overwriting it keeps the
  // context's branch the same as the one whose tip was just looked up.
  context->base_branch = base;
  auto result = run_restore(state, session_id, *context);
  if (!result) return fail(result.error());
  // The session no longer stands on a checkpoint, so the stored one is cleared. This is best
  // effort: the files are already restored, and a database that is absent or fails to write
  // doesn't turn that into an error. It runs before the event, so a listener that reads the row in
  // response finds the change if it was written.
  if (auto db = state.db().try_get()) (void)db::write_session_current_checkpoint(*db, session_id, std::nullopt);
  emit_checkpoint_restored(state, session_id, std::nullopt);
  return {};
}

namespace {

// Builds the one answer that both preparing and choosing a side return. The source id is passed
// separately because prepare echoes the caller's own text, while the choice of a side uses the id
// recorded in the pending merge.
SessionMergePreview merge_preview(const std::string& session_id, const std::string& source_checkpoint_id,
                                  const substrate::merge::PendingMerge& merge, bool resumed) {
  SessionMergePreview preview;
  preview.session_id = session_id;
  preview.source_checkpoint_id = source_checkpoint_id;
  preview.lca_checkpoint_id = merge.lca;
  preview.target_checkpoint_id = merge.tip;
  preview.clean_paths = merge.clean_paths;
  preview.conflict_paths = merge.conflict_paths;
  preview.unmarked_conflicts = merge.unmarked;
  preview.capture_checkpoint_id = merge.capture;
  preview.resumed = resumed;
  return preview;
}

void emit_workspace_changed(app::AppState& state, const std::string& session_id) {
  json::Object payload;
  payload.insert_or_assign("sessionId", json::Value(session_id));
  emit_json_event(state, "session:workspace_changed", json::Value(std::move(payload)));
}

Result<fs::path> materialized_worktree(const std::string& session_id) {
  // The folder is computed from the session id alone, so its existence has to be tested. The
  // error_code overload doesn't throw; a path that can't be examined counts as absent and gives
  // the same message.
  fs::path worktree = session_workspace::session_worktree_folder(session_id);
  std::error_code ec;
  if (!fs::exists(worktree, ec)) {
    return fail(AppError::invalid_operation(
        "This session's substrate worktree isn't materialized on this device; open the session first to attach a "
        "worktree, then retry the merge."));
  }
  return worktree;
}

}  // namespace

// Starts a merge of the source checkpoint into the session's worktree and returns what it found,
// conflicts included. The target is whatever the worktree's HEAD names at this moment, and the
// merge base is looked up from that commit and the source within the project's bare repository.
Result<SessionMergePreview> prepare_session_merge(app::AppState& state, const std::string& session_id,
                                                  const std::string& source_checkpoint_id, bool only_when_clean) {
  constexpr std::string_view kCommand = "prepare_session_merge";
  auto place = session_workspace::find_session_project(state, session_id, kMergeRefusal);
  if (!place) return fail(place.error());
  auto worktree = materialized_worktree(session_id);
  if (!worktree) return fail(worktree.error());
  std::string target;
  {
    auto repo = environment::open_repository(*worktree);
    if (!repo) return fail(AppError::internal(fmt::format("{}: open worktree: {}", kCommand, repo.error().text())));
    auto head = environment::get_head_oid(repo->get());
    if (!head) return fail(AppError::internal(fmt::format("{}: peel HEAD: {}", kCommand, head.error().text())));
    target = environment::oid_hex(*head);
  }
  int rc = 0;
  const auto source_oid = parse_oid(source_checkpoint_id, rc);
  if (!source_oid) {
    return fail(AppError::invalid_operation(fmt::format("source_checkpoint_id {} is not a valid git oid: {}",
                                                        source_checkpoint_id, oid_error_text(rc))));
  }
  // From here on the merge works with the hex of the parsed id, so letter case in the caller's
  // text doesn't matter. As in a restore, a shortened id is zero-filled and not looked up by
  // prefix.
  const std::string source = environment::oid_hex(*source_oid);
  const std::string sid = substrate::short_sid_for(session_id);
  auto base = substrate::merge::find_merge_base_checkpoint(place->bare, sid, target, source);
  // Only the message of the lookup's error is kept; whatever its kind, the caller sees an invalid
  // operation.
  if (!base) return fail(AppError::invalid_operation(base.error().message()));
  auto outcome =
      substrate::merge::write_session_merge({place->bare, *worktree, sid, target, *base, source, only_when_clean});
  if (!outcome) return fail(outcome.error());
  // The event depends on `written`: when the outcome reports no write, the preview is still
  // returned but listeners aren't told to reload. `resumed` is passed on to the caller in either
  // case.
  if (outcome->written) emit_workspace_changed(state, session_id);
  return merge_preview(session_id, source_checkpoint_id, outcome->merge, outcome->resumed);
}

Result<bool> abandon_session_merge(app::AppState& state, const std::string& session_id) {
  if (auto place = session_workspace::find_session_project(state, session_id, kMergeRefusal); !place) {
    return fail(place.error());
  }
  auto worktree = materialized_worktree(session_id);
  if (!worktree) return fail(worktree.error());
  auto abandoned = substrate::merge::abandon_session_merge(*worktree, substrate::short_sid_for(session_id));
  // Two different tests: the first asks whether the call succeeded, the second whether it
  // abandoned anything. A plain false goes back to the caller as a success, without an event.
  if (abandoned && *abandoned) emit_workspace_changed(state, session_id);
  return abandoned;
}

Result<SessionMergePreview> choose_session_merge_side(app::AppState& state, const std::string& session_id,
                                                      const std::string& file_path, const std::string& side) {
  using substrate::merge::MergeSide;
  // Checked before any lookup, because the conversion further down treats every word but "source"
  // as the workspace; a misspelt side would otherwise silently pick the workspace's version.
  if (side != "workspace" && side != "source") {
    return fail(AppError::invalid_operation(
        fmt::format("Unknown side '{}': take the \"workspace\"'s version or the \"source\"'s.", side)));
  }
  if (auto place = session_workspace::find_session_project(state, session_id, kMergeRefusal); !place) {
    return fail(place.error());
  }
  auto worktree = materialized_worktree(session_id);
  if (!worktree) return fail(worktree.error());
  auto merge = substrate::merge::choose_session_merge_side(*worktree, substrate::short_sid_for(session_id), file_path,
                                                          side == "source" ? MergeSide::source : MergeSide::workspace);
  if (!merge) return fail(merge.error());
  emit_workspace_changed(state, session_id);
  // Passes true for `resumed` because a side can only be chosen in a merge that is already
  // pending. The lists come from the merge as it stands after the choice.
  return merge_preview(session_id, merge->source, *merge, true);
}

Result<SessionCheckpointRow> create_session_merge_checkpoint(app::AppState& state, const std::string& session_id,
                                                             const MergeCheckpointCall& call) {
  auto terminal = session_terminal(state);
  auto services = checkpoint_services(state, *terminal);
  substrate::checkpoint::MergeCheckpointArgs args;
  args.source_checkpoint_id = call.source_checkpoint_id;
  args.expected_target_checkpoint_id = call.expected_target_checkpoint_id;
  args.title = call.title;
  args.description = call.description;
  // An omitted policy becomes "ours" here, the one place where this default is set.
  args.dot_zorv_policy = call.dot_zorv_policy.value_or("ours");
  args.keep_conflict_markers = call.keep_conflict_markers;
  // Maps a session id to its paths whenever the substrate asks, so that code needs no access to
  // AppState. The folder is computed without a check that it exists. `state` is captured by
  // reference, so the lambda must not outlive this call.
  auto resolve = [&state](std::string_view id) -> Result<substrate::checkpoint::SessionSubstratePaths> {
    auto place = session_workspace::find_session_project(
        state, id, "the substrate cherry-pick merge can't run against it.");
    if (!place) return fail(place.error());
    return substrate::checkpoint::SessionSubstratePaths{paths::quaverlin_home_dir(), place->short_sid,
                                                        session_workspace::session_worktree_folder(id)};
  };
  auto row = substrate::checkpoint::create_session_merge_checkpoint(services, resolve, session_id, args);
  // Runs before the result is looked at, so memory goes back after a failed merge checkpoint as
  // well.
  platform::return_free_memory();
  return row;
}

Result<std::optional<db::SessionTransactionalStateRow>> get_session_transactional_state(app::AppState& state,
                                                                                       const std::string& session_id) {
  // The row is brought up to date with git before it is read: the current
  // checkpoint from the worktree, the remote tip of the session branch, and
  // the behind-base probe, which announces whether the base moved on.
  auto sessions = state.sessions();
  if (!sessions) return fail(AppError::internal("Session manager not initialized"));
  auto row = session_registry::refresh_session_transactional_state(*sessions, session_id, paths::quaverlin_home_dir());
  if (!row) return fail(row.error());
  // On success the optional always holds a row; a refresh that fails is returned as an error and
  // not as an empty value.
  return std::optional<db::SessionTransactionalStateRow>(std::move(*row));
}

Result<std::optional<std::string>> get_session_published_oid(app::AppState& state, const std::string& session_id) {
  auto session = session_workspace::find_session(state, session_id);
  if (!session) return fail(session.error());
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, session->project_id);
  // A project that can't be read, or one without a clone URL, gives an empty value and not an
  // error: there is no remote to have published to. An unknown session or an unavailable database,
  // checked above, does fail.
  if (!project || !project->clone_url || project->clone_url->empty()) return std::optional<std::string>{};
  return session_workspace::read_session_published_oid(project->path, substrate::short_sid_for(session->id));
}

}  // namespace quaverlin::checkpoint_commands
