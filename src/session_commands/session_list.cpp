#include "session_commands/session_list.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>

#include "db/environments.hpp"
#include "db/projects.hpp"
#include "db/session_state.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "session_commands/session_launch.hpp"
#include "session_registry/session_visibility.hpp"
#include "session_registry/transactional_state.hpp"
#include "session_workspace/session_worktree.hpp"
#include "substrate/worktree/materialize.hpp"
#include "terminal/agent_state.hpp"
#include "terminal/pty_manager.hpp"

namespace quaverlin::session_commands {

namespace fs = std::filesystem;
using session_registry::SessionResponse;

namespace {

auto log() { return logging::logger("quaverlin_lib::domain::session_response"); }

std::optional<std::string> environment_worktree(const db::Pool& pool, const std::string& environment_id) {
  if (environment_id.empty()) return std::nullopt;
  auto row = db::fetch_environment(pool, environment_id);
  if (!row) return std::nullopt;
  return row->worktree_path;
}

std::optional<std::string> existing_worktree(const fs::path& home, const std::string& session_id) {
  const fs::path path = substrate::worktree::session_worktree_dir(home, session_registry::session_short_id(session_id));
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return std::nullopt;
  return path.string();
}

}  // namespace

std::optional<std::string> session_pty_state(const app::AppState& state, const std::string& session_id) {
  auto terminals = state.terminals();
  if (!terminals) return std::nullopt;
  return terminal::reported_agent_state(*terminals, session_id);
}

std::optional<session_registry::PtyExit> session_pty_exit(const app::AppState& state, const std::string& session_id) {
  auto terminals = state.terminals();
  if (!terminals) return std::nullopt;
  auto status = terminals->exit_status(session_id);
  if (!status) return std::nullopt;
  return session_registry::PtyExit{status->code, status->signal};
}

bool is_review_only_session(const fs::path& project_path, const std::string& session_id) {
  return session_registry::resolve_commit_oid(
             project_path, "refs/quaverlin/reviews/" + session_registry::session_short_id(session_id) + "/at")
      .has_value();
}

Result<std::vector<SessionResponse>> list_session_responses(app::AppState& state, const SessionPage& page) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  auto& manager = **sessions;
  const auto entries = manager.list_session_states();
  const auto t1 = Clock::now();
  auto db = manager.try_database();
  const db::Pool* pool = db ? db->pool.get() : nullptr;
  const fs::path home = paths::quaverlin_home_dir();

  session_registry::ProjectMetaCache cache;
  std::vector<std::pair<const db::SessionRecord*, std::optional<substrate::SessionMeta>>> visible;
  std::unordered_map<std::string, std::optional<std::string>> project_paths;
  // A page needs the sessions up to its end, no further.
  const std::size_t page_end = page.limit ? page.offset + *page.limit : std::numeric_limits<std::size_t>::max();
  for (const auto& entry : entries) {
    if (visible.size() >= page_end) break;
    if (auto meta = session_registry::compute_session_visibility(entry, cache, pool)) {
      visible.emplace_back(&entry, std::move(meta));
    } else if (entry.pr_number && pool != nullptr) {
      // A pull-request review session lives in a review worktree, not in
      // the substrate: it is shown while its review ref exists.
      auto path = project_paths.find(entry.project_id);
      if (path == project_paths.end()) {
        auto project = db::fetch_project(*pool, entry.project_id);
        path = project_paths.emplace(entry.project_id, project ? std::optional(project->path) : std::nullopt).first;
      }
      if (path->second && is_review_only_session(*path->second, entry.id)) visible.emplace_back(&entry, std::nullopt);
    }
  }
  const auto t2 = Clock::now();
  const std::size_t first = std::min(page.offset, visible.size());
  const std::size_t last = page.limit ? first + std::min(*page.limit, visible.size() - first) : visible.size();
  visible.erase(visible.begin() + static_cast<std::ptrdiff_t>(last), visible.end());
  visible.erase(visible.begin(), visible.begin() + static_cast<std::ptrdiff_t>(first));
  std::unordered_map<std::string, session_registry::ProjectListContext> contexts;
  if (pool != nullptr) {
    for (const auto& [entry, meta] : visible) {
      if (contexts.contains(entry->project_id)) continue;
      auto project = db::fetch_project(*pool, entry->project_id);
      if (!project) continue;
      session_registry::ProjectListContext context;
      context.project_path = project->path;
      context.branches = session_registry::project_protected_branches(project->path);
      context.integration_mode = session_registry::project_integration_mode(project->path);
      contexts.emplace(entry->project_id, std::move(context));
    }
  }
  const auto t3 = Clock::now();
  std::vector<SessionResponse> responses;
  responses.reserve(visible.size());
  for (const auto& [entry, meta] : visible) {
    session_registry::SessionResponseInputs inputs;
    inputs.agent_available = manager.agent_connection_available(entry->agent_config_id, entry->agent_type);
    inputs.pty_state = session_pty_state(state, entry->id);
    inputs.pty_exit = session_pty_exit(state, entry->id);
    inputs.worktree_status = "isolated";
    if (pool != nullptr) {
      inputs.working_directory = existing_worktree(home, entry->id);
      inputs.worktree_path = environment_worktree(*pool, entry->environment_id);
    }
    auto context = contexts.find(entry->project_id);
    if (context != contexts.end()) {
      inputs.quarantined = entry->branch_name && session_registry::is_protected_branch(context->second.branches,
                                                                                        *entry->branch_name);
      bool published = false;
      if (context->second.integration_mode == "pr" && !entry->pr_number && pool != nullptr) {
        auto row = db::fetch_session_transactional_state(*pool, entry->id);
        published = row && *row && (*row)->last_published_checkpoint_id.has_value();
      }
      inputs.closed = session_registry::is_session_closed_cached(*entry, published, context->second);
    }
    responses.push_back(session_registry::build_session_response(*entry, meta ? &*meta : nullptr,
                                                                 std::move(inputs), home));
    if (!meta) responses.back().is_pr_only = true;
  }
  const auto t4 = Clock::now();
  auto ms = [](auto a, auto b) { return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count(); };
  if (ms(t0, t4) >= 250) {
    log()->info(
        "list_sessions: db_rows={}, visible={}, projects={}, manager_ms={}, meta_ms={}, context_ms={}, "
        "response_ms={}, total_ms={}",
        entries.size(), responses.size(), cache.size(), ms(t0, t1), ms(t1, t2), ms(t2, t3), ms(t3, t4), ms(t0, t4));
  }
  return responses;
}

Result<std::optional<SessionResponse>> get_session_response(app::AppState& state, const std::string& session_id) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  auto& manager = **sessions;
  auto entry = manager.get_session_state(session_id);
  if (!entry) return std::optional<SessionResponse>{};
  const fs::path home = paths::quaverlin_home_dir();
  session_registry::SessionResponseInputs inputs;
  inputs.agent_available = manager.agent_connection_available(entry->agent_config_id, entry->agent_type);
  inputs.pty_state = session_pty_state(state, entry->id);
  inputs.pty_exit = session_pty_exit(state, entry->id);
  inputs.worktree_status = "isolated";
  std::optional<substrate::SessionMeta> meta;
  auto db = manager.try_database();
  if (!db) return std::optional<SessionResponse>{};
  {
    // A session this device does not show is answered as unknown.
    session_registry::ProjectMetaCache cache;
    meta = session_registry::compute_session_visibility(*entry, cache, db->pool.get());
    auto project = db::fetch_project(*db->pool, entry->project_id);
    if (!meta && !(entry->pr_number && project && is_review_only_session(project->path, entry->id))) {
      return std::optional<SessionResponse>{};
    }
    if (project && meta) {
      if (auto worktree = session_workspace::materialize_session_worktree(state, entry->id, *project); !worktree) {
        log()->warn("session {}: worktree materialization during response build failed: {}", entry->id,
                    worktree.error().display());
      }
    }
    inputs.worktree_path = environment_worktree(*db->pool, entry->environment_id);
  }
  inputs.working_directory = existing_worktree(home, entry->id);
  inputs.quarantined = session_registry::is_session_quarantined(manager.db_slot(), *entry);
  inputs.closed = session_registry::is_session_closed(manager.db_slot(), *entry);
  return std::optional<SessionResponse>(
      session_registry::build_session_response(*entry, meta ? &*meta : nullptr, std::move(inputs), home));
}

}  // namespace quaverlin::session_commands
