#pragma once
// Copy-pattern files: files every worktree of a project needs that git does
// not carry (.env, certificates), kept in the database (sealed) and copied
// into the worktrees of the project's open sessions (<home>/w/<short id>).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "db/project_tables.hpp"
#include "error/app_error.hpp"
#include "project_config/project_config.hpp"
#include "projects/project_env.hpp"
#include "records/describe.hpp"
#include "runtime/keyed_mutex.hpp"

namespace quaverlin::projects {

inline constexpr std::uint64_t kCopyPatternImportLimit = 52'428'800;

// A relative path that stays inside the folder it is joined to: no ".."
// anywhere, no leading "/" or "\", no drive or network prefix; and no part
// naming git's folder or this program's (".git", ".zorv", in any case),
// whose files a copy would overwrite in every worktree.
bool is_valid_copy_pattern(std::string_view pattern);

// A project's stored files change one writer at a time: the watcher that
// stores what a worktree wrote, a save, an import, a deletion. Each holds
// this while it reads the database and the worktrees and writes them, so
// that a change a worktree made just before a deletion is not stored again
// after it.
[[nodiscard]] runtime::KeyedMutex<std::string>::Guard hold_stored_files(const std::string& project_id);

// Writes `content` to <pattern> in the worktree of every open session of the
// project but `exclude_session_id`; a file holding the same bytes is not
// touched. `last_synced` is what the database held before `content` (what
// the last sync wrote): a worktree file holding anything else was changed
// there since, so it is first kept in the session's recovery folder
// (copied-file-<ms>/<pattern>) and "project:file_sync_kept" tells the user
// where. A worktree file that cannot be read to be kept so (larger than
// kCopyPatternImportLimit, not readable) is left in place. Every worktree's
// file at the pattern, the one it came from included, is listed as the
// program's, so no capture takes it. Answers a warning naming each session
// and worktree the content did not reach (its current copy could not be read
// or its changed copy kept aside, it could not be listed, the write was
// refused: a link stands there, say).
std::vector<std::string> sync_db_content_to_worktrees(app::AppState& state, const std::string& project_id,
                                                      std::string_view pattern, std::string_view content,
                                                      const std::optional<std::string>& exclude_session_id,
                                                      const std::optional<std::string>& last_synced);

// The answer of a save or an import: stored, and what did not reach the
// open sessions' worktrees, for the user to hear of.
struct CopyPatternSyncOutcome {
  std::vector<std::string> warnings;
};
constexpr auto describe(records::tag<CopyPatternSyncOutcome>) {
  using R = CopyPatternSyncOutcome;
  return records::record<R>("CopyPatternSyncOutcome", records::field("warnings", &R::warnings));
}

// The content the database holds for a pattern, when it holds one.
std::optional<std::string> stored_copy_pattern_content(app::AppState& state, const std::string& project_id,
                                                       std::string_view pattern);

// The payload of "project:file_sync_kept".
struct CopyPatternFileKept {
  std::string project_id;
  std::string session_id;
  std::string pattern;
  std::string kept_path;
};
constexpr auto describe(records::tag<CopyPatternFileKept>) {
  using R = CopyPatternFileKept;
  return records::record<R>("CopyPatternFileKept", records::field("projectId", &R::project_id),
                            records::field("sessionId", &R::session_id), records::field("pattern", &R::pattern),
                            records::field("keptPath", &R::kept_path));
}
class FileSyncManager;

// "project:files_synced" with the project id; for an env file then the
// file-sync manager's env-file hook (which announces "project:env_changed"
// and writes the project's MCP server registrations again), or only
// "project:env_changed" without a hook. The first form uses the state's
// manager; a watcher passes its own, which outlives it.
void notify_files_synced(app::AppState& state, const std::string& project_id, std::string_view pattern);
void notify_files_synced(app::AppState& state, const std::string& project_id, std::string_view pattern,
                         const FileSyncManager* manager);

// Stores the file at `file_path` under `pattern` and writes it into the open
// sessions' worktrees; a pattern no copy pattern of the project's
// configuration matches is refused, as no new session would get it.
Result<CopyPatternSyncOutcome> import_copy_pattern_file(app::AppState& state, const std::string& project_id,
                                                        const std::string& pattern, const std::string& file_path);
Result<CopyPatternSyncOutcome> write_env_file(app::AppState& state, const std::string& project_id,
                                              const std::string& pattern, const std::vector<EnvEntry>& entries);
Result<std::vector<EnvEntry>> read_env_file(app::AppState& state, const std::string& project_id,
                                            const std::string& pattern);
Result<std::vector<db::CopyPatternFileMeta>> list_copy_pattern_file_meta(app::AppState& state,
                                                                         const std::string& project_id);
Result<void> export_copy_pattern_file(app::AppState& state, const std::string& project_id, const std::string& pattern,
                                      const std::string& save_path);
// Files below the top level of the open sessions' worktrees whose name equals
// a copy pattern without "/" and that are not configured themselves (the
// front end offers them as discovered files); sorted, each once.
Result<std::vector<std::string>> scan_copy_pattern_files(app::AppState& state, const std::string& project_id);
// A new session's worktree gets the project's stored files: each one a copy
// pattern of the project's configuration matches as the watcher matches it
// (`matches_copy_pattern`) and whose place in the worktree is free (nothing
// at all stands there, not even a link) is written; a file of the worktree
// is never replaced.
// Failures are logged, never returned.
void seed_worktree_from_db(app::AppState& state, const std::string& project_id, const std::filesystem::path& worktree);

// The copy patterns the stored configuration lists and `next` no longer
// does (a pattern that only changes its folder flag is kept); read before
// `next` is saved.
std::set<std::string, std::less<>> dropped_copy_patterns(const std::filesystem::path& project_folder,
                                                         const project_config::ProjectConfig& next);
// Once the configuration without them is saved: each of `dropped` loses its
// stored file and its copies in the open sessions' worktrees. Failures are
// logged; nothing is returned.
void remove_dropped_copy_patterns(app::AppState& state, const std::string& project_id,
                                  const std::set<std::string, std::less<>>& dropped);

// Drops the stored file and removes it from the open sessions' worktrees.
Result<void> delete_copy_pattern_file_cmd(app::AppState& state, const std::string& project_id,
                                          const std::string& pattern);

}  // namespace quaverlin::projects
