/*
 * Publishes a session's line to its branch on origin and records what went out. Both ways to
 * publish pass the same checks in the same order (a worktree on this device, the network, then the
 * stored session and project) and meet in one step that pushes, records the tip and emits the
 * event. One of them ties the push to the checkpoint the caller picked, the other leaves the tip
 * open. The records come after the push and cannot turn a publish that succeeded into an error.
 */
#include "projects/publish_session.hpp"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "db/projects.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/remote_stop.hpp"
#include "environment/repository.hpp"
#include "db/session_state.hpp"
#include "db/sessions.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/session.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "substrate/ids.hpp"
#include "substrate/publish/publish_line.hpp"

namespace quaverlin::projects {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPublishLogTarget = "quaverlin_lib::domain::session_publish";

// Searches the open rows only, so a session that is stored but not among them is answered as not
// found, just like an unknown id.
Result<db::OpenSessionRow> open_session(app::AppState& state, const std::string& session_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto rows = db::fetch_open_session_rows(*db->pool);
  if (!rows) return fail(rows.error());
  for (auto& row : *rows) {
    if (row.id == session_id) return std::move(row);
  }
  return fail(AppError::not_found("Session " + session_id + " not found"));
}

}  // namespace

Result<std::string> session_project_id(app::AppState& state, const std::string& session_id) {
  auto row = open_session(state, session_id);
  if (!row) return fail(row.error());
  return row->project_id;
}

// Puts the session's branch name before the rules the caller passes in, and adds to their refusal
// what the user can do about it. Nothing is changed or pushed here.
Result<void> require_publishable_branch(app::AppState& state, const std::string& session_id,
                                        SessionBranchRules rules) {
  auto session = open_session(state, session_id);
  if (!session) return fail(session.error());
  // Without a branch name there is nothing for the rules to judge, so this passes;
  // `resolve_publish_context` is the one that refuses such a session.
  if (!session->branch_name || session->branch_name->empty()) return {};
  // Copied out of the block below so that the database handle is let go before the rules run.
  fs::path project_path;
  {
    auto db = state.db().get();
    if (!db) return fail(db.error());
    auto project = db::fetch_project(*db->pool, session->project_id);
    if (!project) return fail(AppError::not_found("Project " + session->project_id + " not found"));
    project_path = project->path;
  }
  if (auto allowed = rules(project_path, *session->branch_name); !allowed) {
    return fail(AppError::invalid_operation(allowed.error().text() + " Rename the session's branch, then try again."));
  }
  return {};
}

namespace {

Result<void> require_substrate_worktree(const std::string& session_id, const std::string& sid) {
  const fs::path worktree = paths::quaverlin_home_dir() / "w" / sid;
  std::error_code ec;
  // Looks at ".git" itself without following a link. A file counts as well as a folder, since git
  // gives a linked worktree a ".git" file that points to its repository.
  if (!fs::is_directory(worktree, ec) || !fs::exists(fs::symlink_status(worktree / ".git", ec))) {
    return fail(AppError::not_found("Session " + session_id + " has no substrate worktree on this device"));
  }
  return {};
}

Result<void> require_online(app::AppState& state) {
  // Only a flag is read and origin is not contacted, so a push can still fail on the network after
  // this passes.
  if (state.network_online().load()) return {};
  return fail(AppError::invalid_operation(
      "Cannot publish while offline. Your changes are captured locally and will sync when connectivity returns."));
}

// An id already in the short form is used as it is, any other has its short form derived. The
// result names both the worktree folder under "w" and the session's line in the bare repository,
// so the two must come from the same function.
std::string short_id_of(const std::string& session_id) {
  return substrate::is_short_sid(session_id) ? session_id : substrate::derive_short_sid(session_id);
}

}  // namespace

// Gathers what the push needs and writes nothing. It fails unless the session is open and has a
// branch name and its project has a clone URL.
Result<PublishContext> resolve_publish_context(app::AppState& state, const std::string& session_id) {
  auto session = open_session(state, session_id);
  if (!session) return fail(session.error());
  if (!session->branch_name || session->branch_name->empty()) {
    return fail(AppError::invalid_operation("Session " + session_id +
                                            " has no branch_name; publish needs a target branch"));
  }
  PublishContext context;
  {
    auto db = state.db().get();
    if (!db) return fail(db.error());
    auto project = db::fetch_project(*db->pool, session->project_id);
    if (!project) return fail(AppError::not_found("Project " + session->project_id + " not found"));
    // The clone URL is only tested, not carried in the context: the push gets the path of the bare
    // repository.
    if (!project->clone_url || project->clone_url->empty()) {
      return fail(AppError::invalid_operation("Project " + session->project_id +
                                              " has no clone URL; this action requires a Git-backed repository"));
    }
    // The project's repository is the bare repository the substrate lives in.
    context.bare = project->path;
  }
  context.short_sid = short_id_of(session_id);
  context.branch_name = *session->branch_name;
  context.home = paths::quaverlin_home_dir();
  return context;
}

// Called after the push, so it returns nothing and logs failed reads and writes as warnings under
// `label`. With `switched_to` that checkpoint becomes the session's current one; without it the
// stored one is kept.
void record_published_tip(app::AppState& state, const std::string& session_id, const std::string& tip,
                          const std::optional<std::string>& switched_to, std::string_view label) {
  auto db = state.db().try_get();
  if (!db) return;
  auto log = logging::logger(kPublishLogTarget);
  // The current checkpoint is carried over from the stored row. When that
  // row cannot be read the anchor is left alone rather than overwriting the
  // stored current checkpoint with nothing.
  std::optional<std::string> current = switched_to;
  // Tells "no current checkpoint" from "could not find out": `current` is empty in both cases, but
  // only in the first may it be written.
  bool known = switched_to.has_value();
  if (!known) {
    auto row = db::fetch_session_transactional_state(*db->pool, session_id);
    if (row) {
      // A read that finds no row also counts as known, and the state is then written without a
      // current checkpoint.
      known = true;
      if (*row) current = (*row)->current_checkpoint_id;
    } else {
      log->warn("{}: failed to update transactional state for {}: {}", label, session_id, row.error().display());
    }
  }
  if (known) {
    if (auto written = db::write_session_publish_state(*db, session_id, db::PublishState{tip, tip, "clean", current});
        !written) {
      log->warn("{}: failed to update transactional state for {}: {}", label, session_id, written.error().display());
    }
  }
  // Depends on nothing read above, so it is written even when the transactional state had to be
  // left alone.
  if (auto written = db::write_session_last_published_checkpoint(*db, session_id, tip); !written) {
    log->warn("{}: failed to set last_published_checkpoint_id for {}: {}", label, session_id,
              written.error().display());
  }
}

namespace {

// Pushes the line tip (only `expected_tip`, when given), then records it;
// the records are only logged when they fail, since origin already holds
// the publish.
Result<void> publish_and_record(app::AppState& state, const std::string& session_id, const PublishContext& context,
                                bool force, const environment::ForgeTokenLookup& tokens,
                                const std::optional<std::string>& expected_tip = std::nullopt) {
  // Declared outside the try block because it is recorded after it: the handler covers the push
  // alone, and its message would be wrong for a failure while recording.
  std::string tip;
  try {
    // A large branch may take long to go out, so there is no total limit;
    // an origin that goes silent ends the publish (and frees the session's
    // push turn for the pushes after it) instead of leaving it hanging, and
    // so does the program's stop.
    const std::stop_token stop = state.runtime().stop_token();
    // Not passed to the publish, but kept alive across it and asked afterwards what it cut, so it
    // must stay in this scope.
    const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, stop);
    auto published = substrate::publish::publish_session_line(context.bare, context.short_sid, context.branch_name,
                                                              tokens, force, expected_tip);
    if (!published) {
      logging::logger(kPublishLogTarget)->warn("substrate publish failed: {}", published.error().message);
      // The order of these tests matters. The program's stop and the time limits are asked about
      // before the error's own kind, since a git error they caused would otherwise fall through to
      // the internal error at the end.
      if (environment::stopped_by(limits, stop)) {
        return fail(environment::closing_error(fmt::format("Publishing '{}'", context.branch_name),
                                               "Nothing was recorded as published; publish again"));
      }
      // A remote operation the limits cut: origin's silence, said as such.
      if (auto cut = limits.cut(); cut && published.error().kind == substrate::publish::PublishError::Kind::git) {
        // Reached only for errors of kind `git`: a rejected push, for one, keeps its own text
        // below even if a limit was hit as well.
        return fail(AppError::git(fmt::format(
            "Publishing '{}' stopped: {}. Nothing was recorded as published; publish again.", context.branch_name,
            *cut)));
      }
      // Must come before the next test, which also takes GIT_EAUTH: with no token lookup the user
      // is told to add an account, while with one the refusal gets the general failure text.
      if (published.error().git_code == GIT_EAUTH && !tokens) {
        return fail(AppError::git("No account is saved for this project's origin: add one in Settings \u2192 "
                                  "Accounts, then publish again."));
      }
      if (published.error().kind == substrate::publish::PublishError::Kind::push_rejected ||
          published.error().kind == substrate::publish::PublishError::Kind::external_commits ||
          published.error().git_code == GIT_EAUTH) {
        return fail(AppError::git(substrate::publish::publish_failure_text(published.error(), context.branch_name)));
      }
      // Each says what the user does next (a branch the publish cannot go to
      // is theirs to rename, a checkpoint to save or pick again): no
      // internal error.
      if (published.error().kind == substrate::publish::PublishError::Kind::unmerged_import ||
          published.error().kind == substrate::publish::PublishError::Kind::no_branch ||
          published.error().kind == substrate::publish::PublishError::Kind::no_checkpoint) {
        return fail(AppError::invalid_operation(published.error().message));
      }
      // What is left, such as a git error that is neither a refused login nor the work of a limit.
      return fail(AppError::internal("substrate publish failed: " + published.error().message));
    }
    tip = published->line_tip;
  } catch (const std::exception& e) {
    return fail(AppError::internal(std::string("substrate publish task join failed: ") + e.what()));
  }
  // No checkpoint is switched to, so the session's current one is carried over from its stored
  // row.
  record_published_tip(state, session_id, tip, std::nullopt, "substrate publish");
  // Sent even when a record above could not be written, since the branch has already reached
  // origin.
  events::emit_event(state.events(), events::names::session_published,
                     events::payloads::CheckpointRefPayload{session_id, tip});
  return {};
}

}  // namespace

// Publishes only if the picked checkpoint is the tip of the session's line. `target_checkpoint_id`
// may be the full id or its first characters.
Result<void> publish_session_branch(app::AppState& state, const std::string& session_id,
                                    const std::string& target_checkpoint_id, bool allow_clobber,
                                    const environment::ForgeTokenLookup& tokens) {
  const std::string sid = short_id_of(session_id);
  if (auto found = require_substrate_worktree(session_id, sid); !found) return fail(found.error());
  if (auto online = require_online(state); !online) return online;
  auto context = resolve_publish_context(state, session_id);
  if (!context) return fail(context.error());
  // A quick refusal of a checkpoint that is not the tip now, and the full id
  // of the one picked; the publish checks it again under the session's lock,
  // since the line may move before that.
  std::string picked;
  {
    auto bare = environment::open_repository(context->bare);
    if (!bare) return fail(bare.error());
    auto line = substrate::publish::current_line_ref(bare->get(), sid);
    if (!line) return fail(AppError::internal("substrate publish failed: " + line.error().message));
    auto tip = environment::rev_parse_oid(bare->get(), *line);
    if (tip) picked = environment::oid_hex(*tip);
    // The test for an empty id is needed because every text starts with the empty one. A pick of
    // "3fa9" matches a tip that begins "3fa9c1"; the id of an earlier checkpoint does not match
    // and is refused.
    if (!tip || target_checkpoint_id.empty() || !picked.starts_with(target_checkpoint_id)) {
      return fail(AppError::invalid_operation("Checkpoint " + target_checkpoint_id +
                                              " is not the session's current checkpoint; restore it before publishing"));
    }
  }
  // Hands on the full id of the tip rather than the caller's shorter one, so that the later check
  // compares whole ids.
  return publish_and_record(state, session_id, *context, allow_clobber, tokens, picked);
}

Result<void> publish_session(app::AppState& state, const std::string& session_id, bool force,
                             const environment::ForgeTokenLookup& tokens) {
  const std::string sid = short_id_of(session_id);
  if (auto found = require_substrate_worktree(session_id, sid); !found) return fail(found.error());
  if (auto online = require_online(state); !online) return online;
  auto context = resolve_publish_context(state, session_id);
  if (!context) return fail(context.error());
  // No expected tip is given, so a line that moves after the checks above is no reason to refuse.
  return publish_and_record(state, session_id, *context, force, tokens);
}

}  // namespace quaverlin::projects
