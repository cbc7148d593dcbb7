/*
 * Creates sessions in layers: refs in the bare repository, then a worktree, then the database row
 * and the registry entry, then the first transactional state and the created event. A failure to
 * make the worktree or the record undoes the earlier layers before the error is returned, while
 * trouble with the transactional state is just logged. The substrate path runs under the project's
 * creation lock, taken here or already held by the caller. The record functions also work alone,
 * for sessions without a substrate.
 */
#include "session_registry/session_creation.hpp"

#include <algorithm>
#include <cctype>

#include <spdlog/spdlog.h>

#include "agents/opencode_session.hpp"
#include "db/cli_session_ids.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/ids.hpp"
#include "substrate/session_create.hpp"
#include "substrate/worktree/materialize.hpp"
#include "session_registry/transactional_state.hpp"
#include "text/slug.hpp"
#include "time/clock.hpp"

namespace quaverlin::session_registry {

// "feature/login" gives "login" and "main" stays "main". A name ending in a slash gives an empty
// string, which session_subdomain replaces with the session id.
std::string session_title_from_branch(std::string_view branch_name) {
  const auto slash = branch_name.rfind('/');
  return std::string(slash == std::string_view::npos ? branch_name : branch_name.substr(slash + 1));
}

std::string session_subdomain(const std::optional<std::string>& branch_name, std::string_view session_id,
                              std::string_view project_name) {
  // Each part becomes a DNS label, with room left for the "-N" that makes a
  // name unique; a branch whose last segment holds no ASCII letter or digit
  // is named by the session instead, a project without one "project".
  constexpr std::size_t kLabelRoom = 56;
  // A DNS label holds at most 63 characters, so 56 leaves 7: a dash and up to six digits.
  std::string label = branch_name ? text::dns_label(session_title_from_branch(*branch_name), kLabelRoom) : std::string();
  if (label.empty()) label = text::dns_label(session_id.substr(0, 8), kLabelRoom);
  std::string project = text::dns_label(project_name, kLabelRoom);
  if (project.empty()) project = "project";
  return label + "." + project;
}

// The opencode id is generated, so a second call for the same session does not return the first
// one. Callers that need the id in two places must call once and pass the result on.
std::string new_cli_session_id(std::string_view agent_type, std::string_view session_id) {
  if (agent_type == "opencode") return agents::generate_opencode_session_id();
  if (agent_type == "claude-code" || agent_type == "codex") {
    // The id is derived from the agent type and the short session id. Where none can be derived,
    // the session id itself serves.
    if (auto derived = db::agent_cli_session_uuid(agent_type, substrate::short_sid_for(session_id))) return *derived;
  }
  return std::string(session_id);
}

Result<void> insert_new_session_row(const db::DbHandle& db, SessionRecord& record, bool web_app,
                                    std::string_view project_name) {
  // Sessions that are not web apps keep the subdomain and port of the record as they came.
  if (!web_app) return db::insert_session_row(db, record);
  record.subdomain = session_subdomain(record.branch_name, record.id, project_name);
  auto domain = db::insert_session_row_with_domain(db, record);
  if (!domain) return fail(domain.error());
  // The stored subdomain may differ from the one proposed above, since it is made unique on
  // insertion. The record must take it over, or the registry would disagree with the row.
  record.subdomain = domain->subdomain;
  record.assigned_port = domain->port;
  spdlog::info("Web app session: allocated port {} with subdomain {}", domain->port, *record.subdomain);
  return {};
}

// Fills the record from the request, stores the row if the database is open, and registers the
// record last. It takes no creation lock itself.
Result<SessionRecord> create_session_record(SessionManager& manager, const CreateSessionRecordRequest& request) {
  auto agent_type = manager.agent_type_of(request.agent_config_id);
  if (!agent_type) {
    return fail(AppError::invalid_operation("Agent config '" + request.agent_config_id +
                                            "' is not available. Reload the agent and try again."));
  }
  SessionRecord record;
  record.id = request.session_id;
  // An id chosen by the caller wins, so that the record names the same agent conversation as the
  // substrate does.
  record.cli_session_id = request.cli_session_id ? *request.cli_session_id : new_cli_session_id(*agent_type, request.session_id);
  record.agent_config_id = request.agent_config_id;
  record.agent_type = *agent_type;
  record.environment_id = request.environment_id;
  record.project_id = request.project_id;
  record.status = SessionStatus::ready;
  record.model = request.model;
  if (request.title) {
    record.title = request.title;
  } else if (request.branch_name) {
    record.title = session_title_from_branch(*request.branch_name);
  }
  record.branch_strategy_name = request.branch_strategy_name;
  record.branch_name = request.branch_name;
  record.base_branch = request.base_branch;
  record.sandboxed = request.sandboxed;
  record.issue_id = request.issue_id;
  record.issue_url = request.issue_url;
  record.issue_title = request.issue_title;
  record.issue_tracker_type = request.issue_tracker_type;
  record.created_at = time::now_rfc3339();

  if (auto db = manager.try_database()) {
    // The insert comes before put_session because it may set the subdomain and port on `record`,
    // and because a failed insert then leaves the registry untouched.
    if (auto inserted = insert_new_session_row(*db, record, request.web_app, request.project_name); !inserted) {
      return fail(inserted.error());
    }
  }
  manager.put_session(record);
  spdlog::info("Created session {} (type: {})", record.id, record.agent_type);
  return record;
}

void discard_session_record(SessionManager& manager, std::string_view session_id) {
  if (auto db = manager.try_database()) {
    if (auto deleted = db::execute_write(*db, "DELETE FROM sessions_v2 WHERE id = ?", {session_id}); !deleted) {
      spdlog::warn("The row of session {} was not taken back after its launch failed: {}", session_id,
                   deleted.error().display());
    }
  }
  // Runs even when the row could not be deleted, so the session leaves the registry in either
  // case.
  manager.remove_session(session_id);
}

Result<CreatedSubstrateSession> create_substrate_backed_session(SessionManager& manager,
                                                                const CreateSubstrateSessionRequest& request) {
  const auto& wanted = request.record;
  // Checked before the lock, so a request for an unavailable agent fails without waiting for
  // another creation of the project.
  auto agent_type = manager.agent_type_of(wanted.agent_config_id);
  if (!agent_type) {
    return fail(AppError::invalid_operation("Agent config '" + wanted.agent_config_id +
                                            "' is not available. Reload the agent and try again."));
  }
  // The handle stays in a local declared before the guard, so it is released after the guard has
  // unlocked the mutex.
  auto creation_lock = manager.get_keyed_creation_lock(wanted.project_id);
  std::lock_guard hold(*creation_lock);
  return create_substrate_backed_session_locked(manager, request);
}

Result<CreatedSubstrateSession> create_substrate_backed_session_locked(SessionManager& manager,
                                                                       const CreateSubstrateSessionRequest& request) {
  const auto& wanted = request.record;
  // Looked up again because callers holding the lock enter here directly, and the type is needed
  // below.
  auto agent_type = manager.agent_type_of(wanted.agent_config_id);
  if (!agent_type) {
    return fail(AppError::invalid_operation("Agent config '" + wanted.agent_config_id +
                                            "' is not available. Reload the agent and try again."));
  }
  // Must come before any refs are written: the cleanup below deletes refs by short id and would
  // otherwise hit those of the session already registered under this id.
  if (manager.get_session_state(wanted.session_id)) {
    return fail(AppError::invalid_operation("Session already exists: " + wanted.session_id));
  }

  substrate::SubstrateCreateRequest substrate_request;
  substrate_request.session_id = wanted.session_id;
  // The request's own title goes first, then the record's, then the last part of the branch name.
  substrate_request.title = request.title ? request.title : wanted.title;
  if (!substrate_request.title && wanted.branch_name) {
    substrate_request.title = session_title_from_branch(*wanted.branch_name);
  }
  substrate_request.agent_type = *agent_type;
  substrate_request.branch_name = wanted.branch_name;
  substrate_request.base_branch = wanted.base_branch;
  substrate_request.branch_strategy_name = wanted.branch_strategy_name;
  substrate_request.model = wanted.model;
  substrate_request.issue_id = wanted.issue_id;
  substrate_request.issue_url = wanted.issue_url;
  // Made once here and copied into the record request below. A second call could give opencode
  // another id, and the substrate and the row would then name different conversations.
  substrate_request.cli_session_id = new_cli_session_id(*agent_type, wanted.session_id);
  substrate_request.created_at = time::now_rfc3339();
  substrate_request.signature_name = request.signature_name;
  substrate_request.seed_published = request.seed_published;
  // The short id and line id it returns name the worktree and the refs for the rest of the
  // function, cleanup included.
  auto created = substrate::create_substrate_session(request.bare, substrate_request);
  if (!created) return fail(AppError::git("Failed to create substrate session: " + created.error().message));

  // A creation that fails takes back the refs it wrote: left there, they
  // would read as a session of another device, offered to be opened.
  const auto take_refs_back = [&] {
    if (auto deleted = substrate::lifecycle::delete_session_refs(request.bare, created->short_sid); !deleted) {
      spdlog::warn("Could not remove the refs of session {}: {}", wanted.session_id, deleted.error().message);
    }
  };
  auto worktree = substrate::worktree::ensure_session_worktree(request.bare, request.home, created->short_sid,
                                                               created->line_id);
  if (!worktree) {
    take_refs_back();
    return fail(AppError::git("Failed to create session worktree: " + worktree.error().message));
  }

  CreateSessionRecordRequest record_request = wanted;
  record_request.cli_session_id = substrate_request.cli_session_id;
  auto record = create_session_record(manager, record_request);
  if (!record) {
    // Undone in reverse order, worktree first and then the refs it was made from. A failed removal
    // is logged and the creation error is still the one returned.
    if (auto removed = substrate::worktree::remove_session_worktree(request.bare, request.home, created->short_sid);
        !removed) {
      spdlog::warn("Could not remove the worktree of session {}: {}", wanted.session_id, removed.error().message);
    }
    take_refs_back();
    return fail(record.error());
  }
  // Runs after the record exists, since it works by session id, and is skipped without a database.
  // A failure does not undo the session, which is already registered and usable.
  if (manager.try_database()) {
    if (auto init = init_session_transactional_state(manager, record->id, {request.bare, *worktree}); !init) {
      spdlog::warn("Failed to initialize transactional state for session {}: {}", record->id,
                   init.error().display());
    }
  }

  SessionResponseInputs inputs;
  inputs.agent_available = manager.agent_connection_available(record->agent_config_id, record->agent_type);
  inputs.worktree_path = worktree->string();
  inputs.working_directory = worktree->string();
  inputs.worktree_status = "isolated";
  CreatedSubstrateSession result{*record, build_session_response(*record, nullptr, std::move(inputs), request.home),
                                 created->short_sid, created->line_id, *worktree};
  // Sent last, so that listeners hear of a session whose worktree and record are already in place.
  // Without a snapshot no event goes out, and the creation still succeeds.
  if (auto app = manager.get_session_snapshot()) events::emit_event(*app, events::names::sessions_created, result.response);
  return result;
}

}  // namespace quaverlin::session_registry
