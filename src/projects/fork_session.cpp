/*
 * Forks a session through three writes that build on each other: refs in the project's bare
 * repository, a worktree made from those refs, then the database row. The source row, its project
 * and the fork commit are all looked up first, so an unknown session or a moment without a commit
 * ends the call before any of these writes. The row goes in last, once its refs and worktree
 * exist.
 */
#include "projects/fork_session.hpp"

#include "db/projects.hpp"
#include "db/session_state.hpp"
#include "db/sessions.hpp"
#include "ids/random_ids.hpp"
#include "paths/paths.hpp"
#include "substrate/fork.hpp"
#include "substrate/ids.hpp"
#include "substrate/worktree/materialize.hpp"
#include "time/clock.hpp"

namespace quaverlin::projects {

Result<ForkedSession> fork_session_at_recording_time(app::AppState& state, const std::string& session_id,
                                                     std::int64_t recording_abs_time_ms) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto rows = db::fetch_open_session_rows(*db->pool);
  if (!rows) return fail(rows.error());
  // Points into rows, which must stay alive and unchanged until the new record has been filled
  // from it.
  const db::OpenSessionRow* source = nullptr;
  for (const auto& row : *rows) {
    if (row.id == session_id) source = &row;
  }
  if (source == nullptr) return fail(AppError::not_found("Session " + session_id + " not found"));
  auto project = db::fetch_project(*db->pool, source->project_id);
  if (!project) return fail(project.error());
  const std::filesystem::path bare = project->path;
  const std::filesystem::path home = paths::quaverlin_home_dir();
  // The repository and worktree calls go by the short id, the database by the id as given.
  const std::string sid = substrate::is_short_sid(session_id) ? session_id : substrate::derive_short_sid(session_id);

  // Optional: a failed read or a missing row leaves this empty and the fork goes on without it.
  std::optional<std::string> current_checkpoint;
  if (auto row = db::fetch_session_transactional_state(*db->pool, session_id); row && *row) {
    current_checkpoint = (*row)->current_checkpoint_id;
  }
  auto line = substrate::resolve_fork_source_line(bare, home, sid, current_checkpoint);
  if (!line) return fail(line.error());
  // The result has two layers: an error means the search failed, an empty value that no commit is
  // old enough. With checkpoints at 1000 and 2000, a time of 1500 forks from the first and 900
  // finds none.
  auto target = substrate::find_fork_target(bare, sid, *line, recording_abs_time_ms);
  if (!target) return fail(AppError::internal(target.error().message));
  if (!*target) return fail(AppError::invalid_operation(std::string(kNoCommitAtRecordingPoint)));

  substrate::ForkRequest request;
  request.new_session_id = ids::new_uuid_v4();
  request.source_short_sid = sid;
  request.fork_commit = **target;
  request.meta.source = "dvr_continue";
  request.meta.title = source->title;
  request.meta.agent_type = source->agent_type;
  request.meta.base_branch = source->base_branch;
  request.meta.branch_strategy_name = source->branch_strategy_name;
  request.meta.model = source->model;
  auto refs = substrate::write_fork_refs(bare, request);
  if (!refs) return fail(AppError::internal(refs.error().message));
  // Uses the short id that write_fork_refs returned for the new session, not sid, which is still
  // the source's.
  auto worktree = substrate::worktree::ensure_session_worktree(bare, home, refs->short_sid);
  if (!worktree) return fail(AppError::internal(worktree.error().message));

  db::SessionRecord session;
  session.id = request.new_session_id;
  session.agent_config_id = source->agent_config_id;
  session.agent_type = source->agent_type;
  session.project_id = source->project_id;
  session.model = source->model;
  session.title = source->title;
  session.branch_strategy_name = source->branch_strategy_name;
  session.base_branch = source->base_branch;
  session.created_at = time::now_rfc3339();
  if (auto inserted = db::insert_session_row(*db, session); !inserted) return fail(inserted.error());
  // The record is the one given to the insert, not read back from the database. It is moved from
  // here, so the ids beside it come from request and source.
  return ForkedSession{request.new_session_id, refs->short_sid, source->project_id, **target, worktree->string(),
                       std::move(session)};
}

}  // namespace quaverlin::projects
