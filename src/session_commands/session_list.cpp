#include "session_commands/session_list.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <deque>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "db/environments.hpp"
#include "db/projects.hpp"
#include "db/session_state.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "session_commands/session_launch.hpp"
#include "session_registry/session_visibility.hpp"
#include "session_registry/transactional_state.hpp"
#include "session_workspace/session_worktree.hpp"
#include "substrate/session_meta.hpp"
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

// What a page of the list shows (its records copied, the metadata read for
// it), and how many projects were read for it.
struct VisiblePage {
  std::deque<db::SessionRecord> records;
  std::deque<substrate::SessionMeta> metas;
  std::vector<std::pair<const db::SessionRecord*, const substrate::SessionMeta*>> sessions;
  std::size_t projects = 0;
};
// A project's repository and the sessions its refs keep alive, by their
// names alone.
struct LiveSessions {
  std::optional<environment::Repository> repository;
  std::optional<std::string> path;
  std::shared_ptr<const std::unordered_set<std::string>> sids;
};

// What stat says of a folder or file whose entries make a set of names.
struct NamesStamp {
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const NamesStamp&, const NamesStamp&) = default;
};

NamesStamp names_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Each project's live sessions, kept between listings while the folders the
// names live in (a new session's folder, a tombstone) and the packed refs
// are as they were: listing the names of many loose refs reads a folder per
// session. A stamp younger than a second may hide a change made within the
// same tick of the clock, so such a listing is not kept.
class LiveSessionNames {
 public:
  std::shared_ptr<const std::unordered_set<std::string>> of(git_repository* repo) {
    const char* common = git_repository_commondir(repo);
    if (common == nullptr) return read(repo);
    const fs::path dir(common);
    const std::string key = dir.string();
    const std::array<NamesStamp, 3> stamps{names_stamp(dir / "refs" / "quaverlin" / "sessions"),
                                           names_stamp(dir / "refs" / "quaverlin" / "deleted"),
                                           names_stamp(dir / "packed-refs")};
    {
      std::lock_guard lock(mutex_);
      if (auto found = kept_.find(key); found != kept_.end() && found->second.first == stamps) {
        return found->second.second;
      }
    }
    auto names = read(repo);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto settled = std::chrono::duration_cast<std::chrono::nanoseconds>(now - std::chrono::seconds(1)).count();
    if (std::ranges::all_of(stamps, [settled](const NamesStamp& s) { return s.mtime_ns < settled; })) {
      std::lock_guard lock(mutex_);
      if (kept_.size() >= kCapacity) kept_.clear();
      kept_.insert_or_assign(key, std::make_pair(stamps, names));
    }
    return names;
  }

 private:
  static constexpr std::size_t kCapacity = 1024;

  static std::shared_ptr<const std::unordered_set<std::string>> read(git_repository* repo) {
    auto names = std::make_shared<std::unordered_set<std::string>>();
    if (auto sids = substrate::live_session_sids(repo)) names->insert(sids->begin(), sids->end());
    return names;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::pair<std::array<NamesStamp, 3>, std::shared_ptr<const std::unordered_set<std::string>>>>
      kept_;
};

LiveSessionNames& live_session_names() {
  static LiveSessionNames names;
  return names;
}

// A page of the list: whether a session before the page is shown is told by
// its meta ref's name (or, for a pull-request review, by its review ref), so
// only the page's own records are copied and its own metadata read, however
// far down the page lies. The projects' names are read before the registry
// is walked, so that its lock is never held over a repository's listing.
// A meta that cannot be read leaves its session out of the page, as out of
// the whole list.
VisiblePage visible_page(const session_registry::SessionManager& manager, const SessionPage& page,
                         const db::Pool& pool) {
  std::unordered_map<std::string, LiveSessions> projects;
  for (const auto& project_id : manager.session_project_ids()) {
    LiveSessions live;
    if (auto row = db::fetch_project(pool, project_id); row && !row->path.empty()) {
      live.path = row->path;
      if (auto repository = environment::open_repository(row->path)) {
        live.sids = live_session_names().of(repository->get());
        live.repository.emplace(std::move(*repository));
      }
    }
    projects.emplace(project_id, std::move(live));
  }
  VisiblePage out;
  std::vector<bool> with_meta;
  std::size_t shown = 0;
  const std::size_t limit = page.limit.value_or(std::numeric_limits<std::size_t>::max());
  manager.visit_session_states([&](const db::SessionRecord& entry) {
    if (out.records.size() >= limit) return false;
    auto project = projects.find(entry.project_id);
    if (project == projects.end()) return true;  // registered since the projects were read
    const auto& live = project->second;
    const bool has_meta = live.sids && live.sids->contains(session_registry::session_short_id(entry.id));
    if (!has_meta && !(entry.pr_number && live.path && is_review_only_session(*live.path, entry.id))) return true;
    if (shown++ < page.offset) return true;
    out.records.push_back(entry);
    with_meta.push_back(has_meta);
    return true;
  });
  for (std::size_t i = 0; i < out.records.size(); ++i) {
    const auto& entry = out.records[i];
    if (!with_meta[i]) {
      out.sessions.emplace_back(&entry, nullptr);
      continue;
    }
    const std::string sid = session_registry::session_short_id(entry.id);
    auto meta = substrate::load_session_meta(projects.at(entry.project_id).repository->get(), sid);
    if (!meta) {
      log()->warn("substrate session meta {} unreadable while listing; skipping: {}", sid, meta.error().message);
      continue;
    }
    out.sessions.emplace_back(&entry, &out.metas.emplace_back(std::move(*meta)));
  }
  out.projects = projects.size();
  return out;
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
  const auto t1 = Clock::now();
  auto db = manager.try_database();
  const db::Pool* pool = db ? db->pool.get() : nullptr;
  const fs::path home = paths::quaverlin_home_dir();

  session_registry::ProjectMetaCache cache;
  std::vector<std::pair<const db::SessionRecord*, const substrate::SessionMeta*>> visible;
  VisiblePage paged;
  std::vector<db::SessionRecord> entries;
  std::size_t projects_read = 0;
  if (page.limit || page.offset > 0) {
    if (pool != nullptr) {
      paged = visible_page(manager, page, *pool);
      projects_read = paged.projects;
      visible = std::move(paged.sessions);
    }
  } else {
    entries = manager.list_session_states();
    std::unordered_map<std::string, std::optional<std::string>> project_paths;
    for (const auto& entry : entries) {
      if (const auto* meta = session_registry::find_visible_session_meta(entry, cache, pool)) {
        visible.emplace_back(&entry, meta);
      } else if (entry.pr_number && pool != nullptr) {
        auto path = project_paths.find(entry.project_id);
        if (path == project_paths.end()) {
          auto project = db::fetch_project(*pool, entry.project_id);
          path = project_paths.emplace(entry.project_id, project ? std::optional(project->path) : std::nullopt).first;
        }
        if (path->second && is_review_only_session(*path->second, entry.id)) visible.emplace_back(&entry, nullptr);
      }
    }
    projects_read = cache.size();
  }
  const auto t2 = Clock::now();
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
    responses.push_back(session_registry::build_session_response(*entry, meta, std::move(inputs), home));
    if (!meta) responses.back().is_pr_only = true;
  }
  const auto t4 = Clock::now();
  auto ms = [](auto a, auto b) { return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count(); };
  if (ms(t0, t4) >= 250) {
    log()->info(
        "list_sessions: db_rows={}, visible={}, projects={}, manager_ms={}, meta_ms={}, context_ms={}, "
        "response_ms={}, total_ms={}",
        page.limit ? paged.records.size() : entries.size(), responses.size(), projects_read, ms(t0, t1), ms(t1, t2), ms(t2, t3), ms(t3, t4), ms(t0, t4));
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
