#include "mcp/session_context.hpp"

#include <algorithm>
#include <system_error>

#include <git2.h>

#include "db/projects.hpp"
#include "environment/repository.hpp"
#include "paths/paths.hpp"
#include "substrate/ids.hpp"

namespace quaverlin::mcp {

namespace fs = std::filesystem;

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string simple_normalize(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  std::string out(path);
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_dir_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

SessionRef session_ref_from(db::Row& row) { return SessionRef{row.text("sid"), row.text("pid")}; }

// The components of `path` below `base`, compared component by component;
// none when `path` is not below `base`.
std::optional<std::vector<std::string>> components_below(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  std::vector<std::string> rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest.push_back(p->string());
  }
  return rest;
}

// Whether git takes `folder` for a repository whose work tree is another
// folder: a git folder (a worktree's git folder names its work tree, and one
// can be forged in any folder an agent writes) or a folder whose .git names
// another worktree's git folder.
bool opens_elsewhere(const fs::path& folder) {
  auto repo = environment::open_repository(folder);
  return repo && !work_tree_is(repo->get(), folder);
}

// Whether git opens `folder` as a checkout whose work tree is the folder
// itself (not a bare repository, not one whose work tree lies elsewhere).
bool is_own_work_tree(const fs::path& folder) {
  auto repo = environment::open_repository(folder);
  return repo && work_tree_is(repo->get(), folder);
}

// The number of components of a path.
std::size_t depth(const fs::path& path) {
  return static_cast<std::size_t>(std::ranges::count_if(path, [](const fs::path& part) { return !part.empty(); }));
}

}  // namespace

std::optional<std::string> innermost_project_holding(const db::Pool& pool, const fs::path& folder) {
  auto rows = pool.fetch_all("SELECT id, path FROM projects", {}, [](db::Row& r) {
    return std::pair{r.text("id"), r.text("path")};
  });
  if (!rows) return std::nullopt;
  std::optional<std::string> found;
  std::size_t found_depth = 0;
  for (auto& [id, path] : *rows) {
    const auto place = resolve_directory(simple_normalize(path));
    if (!place || !lies_within(folder, *place)) continue;
    if (!found || depth(*place) > found_depth) {
      found = std::move(id);
      found_depth = depth(*place);
    }
  }
  return found;
}

std::optional<fs::path> resolve_directory(std::string_view directory) {
  if (directory.find('\0') != std::string_view::npos) return std::nullopt;
  while (directory.size() > 1 && directory.back() == '/') directory.remove_suffix(1);
  const fs::path path{std::string(directory)};
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto resolved = fs::weakly_canonical(path, ec);
  if (ec || resolved.empty()) return std::nullopt;
  return resolved;
}

bool work_tree_is(git_repository* repo, const fs::path& folder) {
  const char* workdir = git_repository_workdir(repo);
  return workdir != nullptr && resolve_directory(workdir) == folder;
}

bool lies_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator of the folder
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::string normalize_dir_path(std::string_view path) {
  std::string out = simple_normalize(path);
  if (out.size() >= 4 && out.starts_with("//?/")) out.erase(0, 4);
  if (out.size() >= 3) {
    if (is_ascii_letter(out[0]) && out[1] == ':' && out[2] == '/') {
      out[0] = upper(out[0]);
    } else if (out[0] == '/' && is_ascii_letter(out[1]) && out[2] == '/') {
      out = std::string(1, upper(out[1])) + ":" + out.substr(2);
    }
  }
  return out;
}

std::optional<std::string> short_sid_from_worktree_path(std::string_view normalized, std::string_view worktree_root) {
  const std::string prefix = normalize_dir_path(worktree_root) + "/";
  if (!normalized.starts_with(prefix)) return std::nullopt;
  auto rest = normalized.substr(prefix.size());
  auto segment = rest.substr(0, rest.find('/'));
  while (!segment.empty() && std::isspace(static_cast<unsigned char>(segment.front()))) segment.remove_prefix(1);
  while (!segment.empty() && std::isspace(static_cast<unsigned char>(segment.back()))) segment.remove_suffix(1);
  if (segment.empty()) return std::nullopt;
  return std::string(segment);
}

std::optional<SessionRef> find_session_row_by_short_id(std::vector<SessionRef> rows, std::string_view wanted) {
  for (auto& row : rows) {
    if (row.session_id == wanted || substrate::short_sid_for(row.session_id) == wanted) return std::move(row);
  }
  return std::nullopt;
}

std::optional<SessionRef> resolve_session_for_directory(app::AppState& state, std::string_view directory) {
  const auto resolved = resolve_directory(directory);
  if (!resolved) return std::nullopt;
  const std::string normalized = normalize_dir_path(resolved->string());
  auto db = state.db().try_get();
  if (!db) return std::nullopt;
  const auto& pool = *db->pool;

  const auto home_w = paths::quaverlin_home_dir() / "w";
  const auto worktree_root = resolve_directory(home_w.string()).value_or(home_w).string();
  if (auto candidate = short_sid_from_worktree_path(normalized, worktree_root)) {
    auto rows = pool.fetch_all("SELECT id AS sid, project_id AS pid FROM sessions_v2 WHERE deleted_at IS NULL", {},
                               session_ref_from);
    if (rows) {
      if (auto found = find_session_row_by_short_id(std::move(*rows), *candidate)) return found;
    }
  }

  auto one = [&](std::string_view sql, const std::string& value) -> std::optional<std::optional<SessionRef>> {
    auto row = pool.fetch_optional(sql, {value}, session_ref_from);
    if (!row) return std::optional<SessionRef>{};  // a failing query ends the lookup
    if (*row) return *row;
    return std::nullopt;  // try the next rule
  };
  if (auto found = one("SELECT s.id AS sid, e.project_id AS pid FROM sessions_v2 s JOIN environments e "
                       "ON s.environment_id = e.id WHERE REPLACE(e.worktree_path, '\\', '/') = ? "
                       "AND s.deleted_at IS NULL ORDER BY s.created_at DESC LIMIT 1",
                       normalized)) {
    return *found;
  }
  if (auto found = one("SELECT s.id AS sid, p.id AS pid FROM sessions_v2 s JOIN projects p ON s.project_id = p.id "
                       "WHERE REPLACE(p.path, '\\', '/') = ? AND s.deleted_at IS NULL "
                       "ORDER BY s.created_at DESC LIMIT 1",
                       normalized)) {
    return *found;
  }
  // A folder below a project's folder: the newest live session of the
  // innermost project holding it.
  if (auto project = innermost_project_holding(pool, *resolved)) {
    if (auto found = one("SELECT s.id AS sid, s.project_id AS pid FROM sessions_v2 s WHERE s.project_id = ? "
                         "AND s.deleted_at IS NULL ORDER BY s.created_at DESC LIMIT 1",
                         *project)) {
      return *found;
    }
  }

  const fs::path given_data = state.data_dir();
  if (given_data.empty()) return std::nullopt;
  const fs::path data = resolve_directory(given_data.string()).value_or(given_data);
  const fs::path dir(normalized);
  if (auto below = components_below(dir, data / "workspaces"); below && !below->empty()) {
    auto row = pool.fetch_optional(
        "SELECT id AS sid, project_id AS pid FROM sessions_v2 WHERE id = ? AND deleted_at IS NULL LIMIT 1",
        {(*below)[0]}, session_ref_from);
    if (!row) return std::nullopt;
    if (*row) return *row;
  }
  if (auto below = components_below(dir, data / "worktrees"); below && below->size() >= 2) {
    auto row = pool.fetch_optional(
        "SELECT id AS sid, project_id AS pid FROM sessions_v2 WHERE id = ? AND project_id = ? AND deleted_at IS NULL "
        "LIMIT 1",
        {(*below)[1], (*below)[0]}, session_ref_from);
    if (!row) return std::nullopt;
    if (*row) return *row;
  }
  return std::nullopt;
}

std::optional<std::string> find_project_for_directory(app::AppState& state, std::string_view directory) {
  if (auto session = resolve_session_for_directory(state, directory)) return session->project_id;
  const auto resolved = resolve_directory(directory);
  if (!resolved) return std::nullopt;
  auto db = state.db().try_get();
  if (!db) return std::nullopt;
  return innermost_project_holding(*db->pool, *resolved);
}

std::optional<std::string> project_path(app::AppState& state, std::string_view project_id) {
  auto db = state.db().try_get();
  if (!db) return std::nullopt;
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return std::nullopt;
  return project->path;
}

std::optional<fs::path> resolve_session_work_dir(app::AppState& state, const SessionRef& session) {
  const auto worktree = paths::quaverlin_home_dir() / "w" / substrate::short_sid_for(session.session_id);
  if (is_dir_quietly(worktree) && exists_quietly(worktree / ".git")) return worktree;
  const fs::path data = state.data_dir();
  if (!data.empty()) {
    if (auto folder = data / "workspaces" / session.session_id; is_dir_quietly(folder)) return folder;
    if (auto folder = data / "worktrees" / session.project_id / session.session_id;
        is_dir_quietly(folder) && exists_quietly(folder / ".git")) {
      return folder;
    }
  }
  if (auto path = project_path(state, session.project_id)) return fs::path(*path);
  return std::nullopt;
}

std::optional<SessionRef> find_live_session(app::AppState& state, std::string_view session_id) {
  auto db = state.db().try_get();
  if (!db) return std::nullopt;
  auto row = db->pool->fetch_optional(
      "SELECT id AS sid, project_id AS pid FROM sessions_v2 WHERE id = ? AND deleted_at IS NULL LIMIT 1",
      {std::string(session_id)}, session_ref_from);
  if (!row || !*row) return std::nullopt;
  return **row;
}

std::optional<SessionFolder> session_folder_root(app::AppState& state, const SessionRef& session, const fs::path& folder) {
  const auto project = project_path(state, session.project_id).and_then(resolve_directory);
  const auto work_dir =
      resolve_session_work_dir(state, session).and_then([](const fs::path& p) { return resolve_directory(p.string()); });
  // A worktree whose .git names another worktree's git folder would hand
  // every tool of the session that other session's files.
  if (work_dir && work_dir != project && opens_elsewhere(*work_dir)) return std::nullopt;
  // The session's own worktrees: its substrate worktree (or older session
  // folder) first, then its environment's.
  std::vector<fs::path> worktrees;
  if (work_dir && work_dir != project) worktrees.push_back(*work_dir);
  if (auto db = state.db().try_get()) {
    auto row = db->pool->fetch_optional(
        "SELECT e.worktree_path AS path FROM sessions_v2 s JOIN environments e ON s.environment_id = e.id "
        "WHERE s.id = ?",
        {session.session_id}, [](db::Row& r) { return r.optional_text("path"); });
    if (row && *row && **row) {
      if (auto resolved = resolve_directory(***row)) worktrees.push_back(std::move(*resolved));
    }
  }
  // Where a call naming the project's folder, or a folder inside it, works:
  // the project's checkout when the folder is one. Otherwise the folder is
  // the project's repository (a bare clone, holding every session's refs,
  // git folders and packs), never a folder of the session's files: the
  // session's own worktree stands for it. A session without one yet keeps
  // the repository, which the tools that need no folder take as naming the
  // session and the folder tools refuse.
  const auto project_folder_root = [&]() -> SessionFolder {
    if (is_own_work_tree(*project)) return {*project};
    if (worktrees.empty()) return {*project, true};
    return {worktrees.front()};
  };
  if (project && folder == *project) return project_folder_root();
  if (opens_elsewhere(folder)) return std::nullopt;
  // A folder inside one of the session's worktrees is worked on from that
  // worktree's root.
  std::optional<fs::path> root;
  for (const auto& worktree : worktrees) {
    if (lies_within(folder, worktree) && (!root || depth(worktree) > depth(*root))) root = worktree;
  }
  if (root) return SessionFolder{*root};
  if (project && lies_within(folder, *project)) return project_folder_root();
  return std::nullopt;
}

}  // namespace quaverlin::mcp
