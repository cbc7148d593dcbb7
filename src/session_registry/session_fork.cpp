/*
 * Makes a new session that starts at a commit of an existing one. The two public forks differ in
 * how they settle that commit; both then hand it to fork_at_commit, which writes the new line's
 * refs into the project's bare repository, inserts the database row and registers the record with
 * the SessionManager. The base tip and the scrollback follow last. A failure at the refs or the
 * row fails the fork, while a later one leaves it standing.
 */
#include "session_registry/session_fork.hpp"

#include "db/projects.hpp"
#include "db/session_state.hpp"
#include "db/sessions.hpp"
#include "environment/repository.hpp"
#include "ids/random_ids.hpp"
#include "logging/logger.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_visibility.hpp"
#include "substrate/base_tip.hpp"
#include "substrate/checkpoint/restore_checkpoint.hpp"
#include "substrate/fork.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/line_queries.hpp"
#include "time/clock.hpp"

namespace quaverlin::session_registry {

namespace {

inline constexpr std::string_view kNoCommitAtRecordingPoint =
    "No substrate commit exists at or before that recording point; the session may have had no commits captured "
    "yet at that moment.";

// The message text alone tells the cases apart. Its start and its end must both match, so "fork
// target oid <id> not found in bare repo" becomes an invalid operation and everything else an
// internal error; rewording that message in the substrate would turn the first case into the
// second unnoticed.
AppError fork_error(const substrate::ForkError& error) {
  if (error.message.starts_with("fork target oid ") && error.message.ends_with(" not found in bare repo")) {
    return AppError::invalid_operation(error.message);
  }
  return AppError::internal(error.message);
}

// The base commit a fork's line sits on: the source's recorded base tip
// when the fork commit holds it, else where the commit and the base's tip
// part; none without common history. Today's tip would be wrong for a fork
// of an older checkpoint: it would read as up to date, and its diffs against
// the base would show the base's newer commits as its own changes.
std::optional<std::string> fork_base_tip(const db::DbHandle& db, const db::Project& project,
                                         const SessionRecord& source, const std::string& commit) {
  const std::filesystem::path& bare = project.path;
  if (auto row = db::fetch_session_transactional_state(*db.pool, source.id); row && *row) {
    // The stamp is held when it is the commit itself or an ancestor of it. A checkpoint from
    // before the source last took in its base fails this test, and the merge base below is worked
    // out instead.
    if (const auto& stamp = (*row)->upstream_base_tip_oid;
        stamp && (*stamp == commit || substrate::descends_from(bare, *stamp, commit))) {
      return stamp;
    }
  }
  auto repo = environment::open_repository(bare);
  if (!repo) return std::nullopt;
  const std::string base = source.base_branch ? *source.base_branch : project_protected_branches(bare).development;
  const auto tips = substrate::base_tips(repo->get(), base);
  const auto fork_commit = environment::rev_parse_oid(repo->get(), commit);
  if (!tips || !fork_commit) return std::nullopt;
  // If the base runs A-B-C-D and the line left it at B, the merge base is B although the tip is
  // now D. libgit2 answers non-zero both for no common commit and for an error; either way no tip
  // is recorded.
  git_oid meets{};
  if (git_merge_base(&meets, repo->get(), &*fork_commit, &tips->current) != 0) return std::nullopt;
  return environment::oid_hex(meets);
}

// The new session: its row, its refs (line at `commit`, payload copy,
// meta) and the scrollback saved with that commit.
Result<SessionRecord> fork_at_commit(SessionManager& manager, const SessionRecord& source,
                                     const db::DbHandle& db, const db::Project& project,
                                     const std::string& commit, const std::optional<std::string>& branch_name,
                                     std::string_view fork_kind, std::string title) {
  const std::filesystem::path& bare = project.path;
  const std::string& source_session_id = source.id;
  const std::string source_sid = session_short_id(source_session_id);
  // The fields are copied one by one, so what belongs to the source alone stays behind: its pull
  // request, port and subdomain are not carried over. The id is made first because the CLI session
  // id is derived with it.
  SessionRecord record;
  record.id = ids::new_uuid_v4();
  record.cli_session_id = new_cli_session_id(source.agent_type, record.id);
  record.agent_config_id = source.agent_config_id;
  record.agent_type = source.agent_type;
  record.environment_id = source.environment_id;
  record.project_id = source.project_id;
  record.model = source.model;
  record.branch_strategy_name = source.branch_strategy_name;
  record.branch_name = branch_name;
  record.base_branch = source.base_branch;
  record.issue_id = source.issue_id;
  record.issue_url = source.issue_url;
  record.issue_title = source.issue_title;
  record.issue_tracker_type = source.issue_tracker_type;
  record.sandboxed = source.sandboxed;
  record.title = std::move(title);
  record.created_at = time::now_rfc3339();
  record.status = SessionStatus::ready;

  // The refs get their own copy of the metadata, taken from the filled-in record so that the two
  // agree. An empty agent type or CLI session id is left unset, not written as an empty value.
  substrate::ForkRequest request;
  request.new_session_id = record.id;
  request.source_short_sid = source_sid;
  request.fork_commit = commit;
  request.meta.title = record.title;
  if (!record.agent_type.empty()) request.meta.agent_type = record.agent_type;
  request.meta.branch_name = record.branch_name;
  request.meta.base_branch = record.base_branch;
  request.meta.branch_strategy_name = record.branch_strategy_name;
  request.meta.issue_id = record.issue_id;
  request.meta.issue_url = record.issue_url;
  request.meta.model = record.model;
  if (!record.cli_session_id.empty()) request.meta.cli_session_id = record.cli_session_id;
  request.meta.source = "fork";
  request.meta.created_at = record.created_at;
  // The refs come first, then the row: a fork that fails leaves neither a
  // session without its line nor refs without a session.
  const auto take_refs_back = [&] {
    // Goes by the new session's short id, so the source's refs stay. A failure here is logged and
    // not returned, which leaves the caller free to report the error that stopped the fork.
    if (auto deleted = substrate::lifecycle::delete_session_refs(bare, session_short_id(record.id)); !deleted) {
      logging::logger("quaverlin_lib::acp::session::transactional_state")
          ->warn("fork: could not remove the refs of the failed fork {}: {}", record.id, deleted.error().message);
    }
  };
  if (auto refs = substrate::write_fork_refs(bare, request); !refs) {
    take_refs_back();
    return fail(fork_error(refs.error()));
  }
  // A web app's fork runs its own server: it gets a port and an address.
  if (auto inserted = insert_new_session_row(db, record, project.web_app, project.name); !inserted) {
    take_refs_back();
    return fail(inserted.error());
  }
  // Registered once the refs and the row both stand, so no reader of the registry meets a session
  // that take_refs_back undoes. The registry gets its own copy; the writes below go to the
  // database alone, and one that fails does not fail the fork.
  manager.put_session(record);
  (void)db::execute_write(db,
                          "UPDATE sessions_v2 SET forked_from_session_id = ?, forked_from_checkpoint_id = ?, "
                          "fork_kind = ?, updated_at = ? WHERE id = ?",
                          {source_session_id, commit, std::string(fork_kind), time::now_rfc3339(), record.id});
  if (auto base_tip = fork_base_tip(db, project, source, commit)) {
    if (auto stamped = db::write_session_upstream_base_tip(db, record.id, base_tip); !stamped) {
      logging::logger("quaverlin_lib::acp::session::transactional_state")
          ->warn("fork: could not record the base tip of {}: {}", record.id, stamped.error().display());
    }
  }

  // A failed read is logged and leaves this empty, as does, silently, a checkpoint without
  // scrollback. The save runs in each case. The read goes by the source's short id, since the
  // commit is one of the source's checkpoints.
  std::optional<db::Bytes> scrollback;
  if (auto read = substrate::checkpoint::read_checkpoint_scrollback(bare, source_sid, commit); !read) {
    logging::logger("quaverlin_lib::acp::session::transactional_state")
        ->warn("fork_session_from_recording_time: failed to read source scrollback at {}: {}", commit,
               read.error().display());
  } else if (*read) {
    scrollback = db::Bytes((*read)->begin(), (*read)->end());
  }
  (void)db::save_session_scrollback(db, record.id, scrollback);
  return record;
}

}  // namespace

// Finds the commit in two steps: the line of the source to search, then the commit on that line
// for the given moment. Each refusal comes before fork_at_commit, so it leaves no new session
// behind.
Result<SessionRecord> fork_session_from_recording(SessionManager& manager, const std::string& source_session_id,
                                                  std::int64_t recording_abs_time_ms,
                                                  const std::filesystem::path& home,
                                                  const std::string& branch_name) {
  auto source = manager.get_session_state(source_session_id);
  if (!source) return fail(AppError::not_found("Session " + source_session_id + " not found"));
  auto db = manager.database();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, source->project_id);
  if (!project) return fail(project.error());
  if (!project->clone_url || project->clone_url->empty()) {
    return fail(AppError::invalid_operation(
        "This session's project has no remote clone URL, so it has no substrate bare repo to fork from."));
  }
  const std::filesystem::path bare = project->path;
  const std::string source_sid = session_short_id(source_session_id);

  auto row = db::fetch_session_transactional_state(*db->pool, source_session_id);
  if (!row) return fail(row.error());
  const std::optional<std::string> current = *row ? (*row)->current_checkpoint_id : std::nullopt;
  auto line = substrate::resolve_fork_source_line(bare, home, source_sid, current);
  if (!line) return fail(line.error());
  auto target = substrate::find_fork_target(bare, source_sid, *line, recording_abs_time_ms);
  if (!target) return fail(fork_error(target.error()));
  // An empty answer is not an error: the search worked but found no commit that early, and the
  // user is told so. Past this line both layers hold a value, as the double dereference below
  // needs.
  if (!*target) return fail(AppError::user_message(std::string(kNoCommitAtRecordingPoint)));
  return fork_at_commit(manager, *source, *db, *project, **target, branch_name, "dvr_continue",
                        source->title && !source->title->empty() ? "fork of " + *source->title : "fork from recording");
}

Result<void> require_checkpoint_id_form(const std::string& checkpoint_id) {
  // Takes exactly 40 characters from 0-9 and a-f. A shortened id such as "3fa9c1", upper-case
  // digits and names such as "HEAD" are refused, so nothing that git would have to resolve first
  // gets past this check.
  if (checkpoint_id.size() != 40 || checkpoint_id.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return fail(AppError::invalid_operation("Not a checkpoint id: " + checkpoint_id));
  }
  return {};
}

Result<SessionRecord> fork_session_from_checkpoint(SessionManager& manager, const std::string& source_session_id,
                                                   const std::string& checkpoint_id, const std::string& branch_name) {
  auto source = manager.get_session_state(source_session_id);
  if (!source) return fail(AppError::not_found("Session " + source_session_id + " not found"));
  auto db = manager.database();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, source->project_id);
  if (!project) return fail(project.error());
  if (!project->clone_url || project->clone_url->empty()) {
    return fail(AppError::invalid_operation(
        "This session's project has no remote clone URL, so it has no substrate bare repo to fork from."));
  }
  const std::filesystem::path bare = project->path;
  // The form is checked first, so that require_session_checkpoint is handed a full object id and
  // not a revision expression.
  if (auto form = require_checkpoint_id_form(checkpoint_id); !form) return fail(form.error());
  // The commit must be on one of this session's lines, not only the one its
  // worktree is on, or in the work a restore set aside.
  if (auto own = substrate::require_session_checkpoint(bare, session_short_id(source_session_id), checkpoint_id); !own) {
    return fail(own.error());
  }
  const std::string title = source->title && !source->title->empty() ? "fork of " + *source->title : "fork";
  return fork_at_commit(manager, *source, *db, *project, checkpoint_id, branch_name, "checkpoint", title);
}

}  // namespace quaverlin::session_registry
