/*
 * Copies a project's stored files from the database into a worktree, one by one, through
 * replace_worktree_entry. A missing database or a failed query ends the run with 0, while a file
 * that cannot be written costs only itself, so the caller learns a count and the log holds the
 * errors.
 */
#include "session_commands/worktree_seed.hpp"

#include <system_error>

#include "db/project_tables.hpp"
#include "environment/worktree_entry.hpp"
#include "logging/logger.hpp"

namespace quaverlin::session_commands {

namespace fs = std::filesystem;

namespace {

auto log() { return logging::logger("quaverlin_lib::acp::session::post_create"); }

// A check on the text alone: ".." is refused anywhere in it, so "a..b" is skipped as well as
// "../x", while "conf/.env" passes.
bool stays_inside(const std::string& pattern) {
  return !pattern.empty() && pattern.find("..") == std::string::npos && !pattern.starts_with('/') &&
         !pattern.starts_with('\\');
}

}  // namespace

std::size_t seed_worktree_from_db(app::AppState& state, const std::string& project_id, const fs::path& worktree) {
  auto db = state.db().try_get();
  if (!db) {
    log()->warn("seed_worktree_from_db: database not initialized");
    return 0;
  }
  auto files = db::fetch_copy_pattern_files(*db->pool, project_id);
  if (!files) {
    log()->warn("seed_worktree_from_db: failed to load files: {}", files.error().display());
    return 0;
  }
  std::size_t written = 0;
  for (const auto& file : *files) {
    if (!stays_inside(file.pattern)) continue;
    // A dangling link counts as present, since symlink_status does not follow it. A lookup that
    // fails for another reason goes on to the write.
    std::error_code ec;
    // Anything already there (a committed file, a folder, a link) stays.
    if (fs::symlink_status(worktree / file.pattern, ec).type() != fs::file_type::not_found && !ec) continue;
    const std::string_view content(reinterpret_cast<const char*>(file.content.data()), file.content.size());
    if (auto wrote = environment::replace_worktree_entry(worktree, file.pattern, content,
                                                         environment::WorktreeEntryKind::file);
        !wrote) {
      log()->warn("Failed to seed {} in worktree: {}", file.pattern, wrote.error().display());
      continue;
    }
    log()->info("Seeded {} in worktree from DB", file.pattern);
    ++written;
  }
  return written;
}

}  // namespace quaverlin::session_commands
