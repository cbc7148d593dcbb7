#pragma once
// From an agent's directory to its session and project. Agents know no ids:
// a session token names its session (and the directory must be one of that
// session's folders); without one, the folder they work in names it. Every
// lookup only reads and reports a failed lookup as nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "db/pool.hpp"

struct git_repository;

namespace quaverlin::mcp {

struct SessionRef {
  std::string session_id;
  std::string project_id;
  friend bool operator==(const SessionRef&, const SessionRef&) = default;
};

// Trailing separators removed, backslashes turned into slashes, the verbatim
// prefix "//?/" dropped, a drive letter upper-cased and the form /c/x turned
// into C:/x. Nothing else changes.
std::string normalize_dir_path(std::string_view path);

// The folder `directory` names once ".." and symbolic links are resolved (the
// part that does not exist yet is applied as written); none for a relative
// path or one that cannot be resolved. Only this form is ever matched to a
// session or opened: a path that walks out of a worktree through ".." or a
// link must not be taken for a folder inside it.
std::optional<std::filesystem::path> resolve_directory(std::string_view directory);

// Whether the repository's work tree is `folder` (resolved) itself. A .git
// file names a git folder, and that git folder names its own work tree: a
// folder can open as another session's worktree.
bool work_tree_is(git_repository* repo, const std::filesystem::path& folder);

// Whether `path` is `folder` or lies below it, component by component (both
// resolved).
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The project whose folder (resolved) is or holds `folder` (resolved); with
// one project's folder inside another's, the innermost, since the folder is
// that project's. None when there is none or the lookup fails.
std::optional<std::string> innermost_project_holding(const db::Pool& pool, const std::filesystem::path& folder);

// The first folder segment below "<home>/w/" of a normalised directory.
std::optional<std::string> short_sid_from_worktree_path(std::string_view normalized, std::string_view worktree_root);
// The first row whose session id is `wanted`, or whose short form (the id
// itself when it is a short id, else its derivation) is.
std::optional<SessionRef> find_session_row_by_short_id(std::vector<SessionRef> rows, std::string_view wanted);

// The live session whose folder holds `directory` (resolved first): its substrate worktree
// (<home>/w/<short id>), its environment's worktree, the project's own folder
// or a folder below it (the newest live session of the innermost project
// holding it), then the older layouts below the data folder.
std::optional<SessionRef> resolve_session_for_directory(app::AppState& state, std::string_view directory);

// The project of the session found for `directory`, else the innermost
// project whose folder is or holds `directory`.
std::optional<std::string> find_project_for_directory(app::AppState& state, std::string_view directory);

// The folder git reads in for a session: its substrate worktree, an older
// session folder, else the project's own folder. Only for reads: a tool that
// changes git state works in the session's worktree alone
// (session_workspace::require_session_worktree), never in the project's
// checkout this falls back to.
std::optional<std::filesystem::path> resolve_session_work_dir(app::AppState& state, const SessionRef& session);

// The project's own folder (its row's path).
std::optional<std::string> project_path(app::AppState& state, std::string_view project_id);

// The live session `session_id` with its project; none when it is deleted or
// unknown.
std::optional<SessionRef> find_live_session(app::AppState& state, std::string_view session_id);

// Whether `folder` (resolved) belongs to the session: its project's folder,
// its worktree (or older session folder) or its environment's worktree, or a
// folder inside one of them, unless git would open it as a repository whose
// work tree lies elsewhere (a worktree's git folder, which the project's
// repository holds for every session, or a .git naming one): that would
// reach another session's files. The answer is the folder the session's
// tools work on: the root of the session's worktree holding `folder` (an
// agent that changed into a subfolder still works on its whole worktree),
// the project's folder when that is a checkout holding `folder` (git asked
// in a subfolder answers for the whole checkout). A project's folder that
// is no checkout is its repository (a bare clone): for it and any folder in
// it the answer is the session's own worktree, or that repository while
// the session has none (a folder tool refuses to work on a repository).
struct SessionFolder {
  std::filesystem::path root;
  // The root is the project's repository itself, not a folder of files.
  bool repository = false;
};
std::optional<SessionFolder> session_folder_root(app::AppState& state, const SessionRef& session,
                                                 const std::filesystem::path& folder);

}  // namespace quaverlin::mcp
