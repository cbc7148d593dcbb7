#include "projects/copy_pattern_files.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <iterator>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "files/fresh_file.hpp"
#include "db/projects.hpp"
#include "db/sessions.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "project_config/zorv_folder.hpp"
#include "projects/config_branch.hpp"
#include "projects/file_sync_manager.hpp"
#include "projects/worktree_files.hpp"
#include "environment/copied_files.hpp"
#include "substrate/ids.hpp"
#include "substrate/worktree/checkout.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"
#include "time/clock.hpp"

namespace quaverlin::projects {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSyncLog = "quaverlin_lib::file_sync";

AppError invalid_pattern() { return AppError::invalid_operation("Invalid pattern"); }

// At most `limit` + 1 bytes, so that a file that grew past the limit after
// it was measured is seen to be too large without being read whole.
std::optional<std::string> read_file(const fs::path& path,
                                     std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - 1) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char buffer[64 * 1024];
  while (in && bytes.size() <= limit) {
    in.read(buffer, static_cast<std::streamsize>(std::min<std::uint64_t>(sizeof buffer, limit + 1 - bytes.size())));
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::vector<std::string> open_session_ids(app::AppState& state, const std::string& project_id) {
  auto db = state.db().try_get();
  if (!db) return {};
  auto ids = db::list_open_project_session_ids(*db->pool, project_id);
  if (!ids) {
    logging::logger(kSyncLog)->warn("sync_db_content_to_worktrees: failed to list sessions: {}", ids.error().text());
    return {};
  }
  return std::move(*ids);
}

fs::path worktree_of(std::string_view session_id) {
  return paths::quaverlin_home_dir() / "w" / substrate::short_sid_for(session_id);
}

// The copy-pattern file at `pattern` of the worktree is the program's: no
// capture takes it. Fails when it could not be listed so: the file must
// then not be written, or the next checkpoint would take it.
Result<void> record_placed_file(const fs::path& worktree, std::string_view pattern) {
  if (auto listed = environment::record_copied_file(worktree, pattern); !listed) {
    logging::logger(kSyncLog)->warn("copy-pattern files: could not list {} of {} as copied: {}; not written", pattern,
                                    worktree.string(), listed.error().text());
    return fail(AppError::io(fmt::format("it could not be listed as a copied file: {}", listed.error().text())));
  }
  return {};
}

// Takes back the listing of a copy whose write was then refused: what stands
// at the name (a link or a second name the user keeps there) was never the
// program's, and captures must keep it. A listing that was there before the
// write (a copy placed earlier) stays.
void unlist_refused_copy(const fs::path& worktree, std::string_view pattern, bool listed_before) {
  if (listed_before) return;
  if (auto forgotten = environment::forget_copied_file(worktree, pattern); !forgotten) {
    logging::logger(kSyncLog)->warn("copy-pattern files: could not take {} of {} off the list of copies: {}", pattern,
                                    worktree.string(), forgotten.error().text());
  }
}

// Takes a stored file out of a worktree: only the copy the program placed
// there, never the project's own file of that name (one the worktree's
// commit holds, or one that stood there before and so was never placed).
// A copy that stays (its folder read-only, say) stays listed, so that no
// checkpoint takes it, and the failure is answered.
Result<void> remove_placed_file(const fs::path& worktree, std::string_view pattern) {
  if (environment::is_copied_file(worktree, pattern) && !environment::head_holds_file(worktree, pattern)) {
    if (auto removed = remove_worktree_file(worktree, pattern); !removed) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(worktree / fs::path(std::string(pattern)), ec))) {
        return fail(AppError::io(fmt::format("Could not remove {} from the worktree {}: {}", pattern, worktree.string(),
                                             removed.error().text())));
      }
    }
  }
  (void)environment::forget_copied_file(worktree, pattern);
  return {};
}

// Nothing at all stands at `path`, not even a link. A place that cannot be
// looked at counts as taken.
bool nothing_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// The worktree's changed copy, before the sync overwrites it: kept at the
// same relative place in a folder of its own in the session's recovery
// folder; answers where.
Result<fs::path> keep_overwritten_copy(const fs::path& worktree, std::string_view pattern, std::string_view bytes) {
  const fs::path folder =
      substrate::worktree::session_recovery_dir(worktree) / fmt::format("copied-file-{}", time::now_unix_millis());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(AppError::io(fmt::format("{}: {}", folder.string(), ec.message())));
  fs::permissions(folder, fs::perms::owner_all, ec);
  if (auto written = write_worktree_file(folder, pattern, bytes); !written) return fail(written.error());
  return folder / fs::path(std::string(pattern));
}

// A stored file belongs to a registered project: an unknown id is refused
// by name rather than stored under nothing or deleted as if it were there.
Result<void> known_project(const db::DbHandle& db, const std::string& project_id) {
  if (auto project = db::fetch_project(*db.pool, project_id); !project) return fail(project.error());
  return {};
}

// The copy-pattern texts the project's configuration lists now.
Result<std::vector<std::string>> configured_copy_patterns(const db::DbHandle& db, const std::string& project_id) {
  auto project = db::fetch_project(*db.pool, project_id);
  if (!project) return fail(project.error());
  auto config = load_project_config_or_default(project->path);
  if (!config) return fail(config.error());
  std::vector<std::string> patterns;
  for (auto& pattern : config->copy_patterns) patterns.push_back(std::move(pattern.pattern));
  return patterns;
}

// Called with the project's stored files held.
Result<CopyPatternSyncOutcome> store_and_sync(app::AppState& state, const std::string& project_id,
                                              const std::string& pattern, std::string_view content) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  if (auto known = known_project(*db, project_id); !known) return fail(known.error());
  const auto last_synced = stored_copy_pattern_content(state, project_id, pattern);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
  if (auto stored = db::upsert_copy_pattern_file(*db, project_id, pattern, std::span(bytes, content.size())); !stored) {
    return fail(stored.error());
  }
  CopyPatternSyncOutcome outcome{sync_db_content_to_worktrees(state, project_id, pattern, content, std::nullopt, last_synced)};
  notify_files_synced(state, project_id, pattern);
  return outcome;
}

// The plain folder names of a .gitignore ("node_modules", "/dist/"); lines
// with wildcards, inner slashes, comments or negations add nothing.
std::set<std::string, std::less<>> read_gitignore_dir_names(const fs::path& folder) {
  std::set<std::string, std::less<>> names;
  // Inside the worktree: never through a link, never a FIFO, never huge.
  auto text = read_worktree_file(folder, ".gitignore", 1024 * 1024);
  if (!text) return names;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    while (!line.empty() && line.front() == '/') line.remove_prefix(1);
    while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    if (line.empty() || line.find_first_of("/*?") != std::string_view::npos) continue;
    names.emplace(line);
  }
  return names;
}

void find_nested_pattern_files(const fs::path& root, const fs::path& folder, const std::set<std::string, std::less<>>& names,
                               const std::set<std::string, std::less<>>& known,
                               const std::set<std::string, std::less<>>& skip, std::vector<std::string>& out,
                               int depth) {
  if (depth > 10) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec || fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (name == ".git" || name == ".zorv" || skip.contains(name)) continue;
      find_nested_pattern_files(root, it->path(), names, known, skip, out, depth + 1);
      continue;
    }
    if (!names.contains(name)) continue;
    const std::string relative = it->path().lexically_relative(root).generic_string();
    if (!text::is_valid_utf8(relative) || known.contains(relative) || relative.find('/') == std::string::npos) continue;
    out.push_back(relative);
  }
}

}  // namespace

Result<std::vector<std::string>> scan_copy_pattern_files(app::AppState& state, const std::string& project_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  auto config = load_project_config_or_default(project->path);
  if (!config) return fail(config.error());
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> known;
  for (const auto& pattern : config->copy_patterns) {
    known.insert(pattern.pattern);
    if (pattern.pattern.find('/') == std::string::npos) names.insert(pattern.pattern);
  }
  std::vector<std::string> found;
  if (names.empty()) return found;
  for (const auto& session_id : open_session_ids(state, project_id)) {
    const fs::path worktree = worktree_of(session_id);
    std::error_code ec;
    if (!fs::is_directory(worktree, ec)) continue;
    find_nested_pattern_files(worktree, worktree, names, known, read_gitignore_dir_names(worktree), found, 0);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

runtime::KeyedMutex<std::string>::Guard hold_stored_files(const std::string& project_id) {
  static runtime::KeyedMutex<std::string> writers;
  return writers.lock(project_id);
}

namespace {

// git's link to the repository and the program's own folder: a stored file
// written there would replace them in every open worktree. Compared without
// case, as a case-insensitive file system opens them.
bool is_reserved_folder_name(std::string_view part) {
  const auto same = [part](std::string_view name) {
    return part.size() == name.size() && std::equal(part.begin(), part.end(), name.begin(), [](char a, char b) {
             return text::ascii_lower(a) == b;
           });
  };
  return same(".git") || same(project_config::kZorvFolder);
}

}  // namespace

bool is_valid_copy_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.find("..") != std::string_view::npos) return false;
  if (pattern.front() == '/' || pattern.front() == '\\') return false;
  if (pattern.size() >= 2 && pattern[1] == ':') return false;  // a drive prefix
  // One spelling per path: "config//.env", "config/.env/" or "./.env" would
  // be written as "config/.env", but listed and left out of checkpoints
  // under the text given, which names no entry of a tree.
  for (std::string_view rest = pattern;;) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (part.empty() || part == "." || is_reserved_folder_name(part)) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::optional<std::string> stored_copy_pattern_content(app::AppState& state, const std::string& project_id,
                                                       std::string_view pattern) {
  auto db = state.db().try_get();
  if (!db) return std::nullopt;
  auto stored = db::fetch_copy_pattern_file(*db->pool, project_id, pattern);
  if (!stored || !*stored) return std::nullopt;
  const auto& bytes = (*stored)->content;
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<std::string> sync_db_content_to_worktrees(app::AppState& state, const std::string& project_id,
                                                      std::string_view pattern, std::string_view content,
                                                      const std::optional<std::string>& exclude_session_id,
                                                      const std::optional<std::string>& last_synced) {
  std::vector<std::string> warnings;
  if (!is_valid_copy_pattern(pattern)) return warnings;
  auto log = logging::logger(kSyncLog);
  for (const auto& session_id : open_session_ids(state, project_id)) {
    const fs::path worktree = worktree_of(session_id);
    const auto not_written = [&](std::string_view why) {
      warnings.push_back(fmt::format("{} was not written to the worktree {} of session {}: {}", pattern,
                                     worktree.string(), session_id, why));
    };
    std::error_code ec;
    if (!fs::is_directory(worktree, ec)) continue;
    // A file the worktree's commit holds is the project's own: no copy
    // takes its place, and it is no copy of the program's.
    if (environment::head_holds_file(worktree, pattern)) continue;
    // The worktree the content came from holds the project's file now too.
    if (exclude_session_id && session_id == *exclude_session_id) {
      (void)record_placed_file(worktree, pattern);
      continue;
    }
    const fs::path target = worktree / fs::path(std::string(pattern));
    // Never through a link someone placed in the worktree, neither reading
    // nor writing.
    auto existing = read_worktree_file(worktree, pattern, kCopyPatternImportLimit);
    if (existing && *existing == content) continue;
    // Something stands there that could not be read (larger than the limit,
    // not readable, not a plain file): it cannot be kept aside as a changed
    // copy is, so it is left as it is rather than lost. Only a missing file
    // is written afresh.
    if (!existing && !nothing_at(target)) {
      log->warn("sync_db_content_to_worktrees: could not read {} of worktree {} to keep it aside: {}; not overwritten",
                pattern, session_id, existing.error().text());
      not_written(fmt::format("its current copy could not be read to keep it aside: {}", existing.error().text()));
      continue;
    }
    // Changed in this worktree since the last sync: kept in the session's
    // recovery folder (outside the worktree, so nothing captures it) before
    // the new content goes in, and the user is told where.
    if (existing && (!last_synced || *existing != *last_synced)) {
      auto kept = keep_overwritten_copy(worktree, pattern, *existing);
      if (!kept) {
        log->warn("sync_db_content_to_worktrees: failed to keep {} of worktree {}: {}; not overwritten", pattern,
                  session_id, kept.error().text());
        not_written(fmt::format("its changed copy could not be kept aside: {}", kept.error().text()));
        continue;
      }
      log->info("sync_db_content_to_worktrees: kept the changed {} of worktree {} as {}", pattern, session_id,
                kept->string());
      events::emit_event(state.events(), events::names::project_file_sync_kept,
                         CopyPatternFileKept{project_id, session_id, std::string(pattern), kept->string()});
    }
    // Listed first: a capture between the write and the listing would
    // take the file.
    const bool listed_before = environment::is_copied_file(worktree, pattern);
    if (auto listed = record_placed_file(worktree, pattern); !listed) {
      not_written(listed.error().text());
      continue;
    }
    if (auto written = write_worktree_file(worktree, pattern, content); !written) {
      log->warn("sync_db_content_to_worktrees: failed to write {}: {}", target.string(), written.error().text());
      unlist_refused_copy(worktree, pattern, listed_before);
      not_written(written.error().text());
      continue;
    }
    log->info("sync_db_content_to_worktrees: synced {} to worktree {}", pattern, session_id);
  }
  return warnings;
}

void notify_files_synced(app::AppState& state, const std::string& project_id, std::string_view pattern) {
  const auto manager = state.file_sync();
  notify_files_synced(state, project_id, pattern, manager.get());
}

void notify_files_synced(app::AppState& state, const std::string& project_id, std::string_view pattern,
                         const FileSyncManager* manager) {
  events::emit_event(state.events(), events::names::project_files_synced, project_id);
  const auto slash = pattern.find_last_of("/\\");
  const auto name = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  if (!name.starts_with(".env") || !text::is_valid_utf8(name)) return;
  // The application's hook announces "project:env_changed" itself and then
  // writes the project's MCP server registrations again.
  if (manager != nullptr && manager->run_env_file_changed_hook(state, project_id)) return;
  events::emit_event(state.events(), events::names::project_env_changed, project_id);
}

Result<CopyPatternSyncOutcome> import_copy_pattern_file(app::AppState& state, const std::string& project_id,
                                                        const std::string& pattern, const std::string& file_path) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  if (!is_valid_copy_pattern(pattern)) return fail(invalid_pattern());
  std::error_code ec;
  const auto status = fs::status(file_path, ec);
  if (ec || !fs::exists(status)) {
    return fail(AppError::internal("Failed to read file: " + (ec ? ec.message() : std::string("No such file or directory"))));
  }
  if (fs::is_regular_file(status)) {
    const auto size = fs::file_size(file_path, ec);
    if (!ec && size > kCopyPatternImportLimit) {
      return fail(AppError::invalid_operation(fmt::format("File too large ({} bytes). Maximum is 50 MB.", size)));
    }
  }
  if (fs::is_directory(status)) return fail(AppError::internal("Failed to read file: Is a directory"));
  // A FIFO or a device would never end (or never answer): only files are read.
  if (!fs::is_regular_file(status)) return fail(AppError::internal("Failed to read file: Not a regular file"));
  auto bytes = read_file(file_path, kCopyPatternImportLimit);
  if (!bytes) return fail(AppError::internal("Failed to read file: " + std::generic_category().message(errno)));
  if (bytes->size() > kCopyPatternImportLimit) {
    return fail(AppError::invalid_operation(
        fmt::format("File too large ({} bytes). Maximum is 50 MB.", bytes->size())));
  }
  const auto held = hold_stored_files(project_id);
  // Only what the configuration copies is stored: a new session's worktree
  // gets the files its patterns match and no other. Read with the stored
  // files held, so that a save dropping the pattern meanwhile removes this
  // file after it.
  auto patterns = configured_copy_patterns(*db, project_id);
  if (!patterns) return fail(patterns.error());
  if (!matches_copy_pattern(pattern, *patterns)) {
    return fail(AppError::invalid_operation(fmt::format(
        "No copy pattern of the project matches {}: add it under \"Files copied into new sessions\" in the "
        "project's configuration, then store the file",
        pattern)));
  }
  return store_and_sync(state, project_id, pattern, *bytes);
}

Result<CopyPatternSyncOutcome> write_env_file(app::AppState& state, const std::string& project_id,
                                              const std::string& pattern, const std::vector<EnvEntry>& entries) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  if (!is_valid_copy_pattern(pattern)) return fail(invalid_pattern());
  // One variable per line: a line break in a key or a new value would write
  // lines (other variables) the user never gave, and a key holding "=",
  // starting with "#" or empty would not read back as itself.
  for (const auto& entry : entries) {
    if (entry.key.empty() || entry.key.front() == '#' || entry.key.find_first_of("=\r\n") != std::string::npos) {
      return fail(AppError::invalid_operation(fmt::format("Invalid variable name: {:?}", entry.key)));
    }
  }
  const auto held = hold_stored_files(project_id);
  auto stored = db::fetch_copy_pattern_file(*db->pool, project_id, pattern);
  if (!stored) return fail(stored.error());
  std::string previous;
  if (*stored) {
    previous.assign((*stored)->content.begin(), (*stored)->content.end());
    if (!text::is_valid_utf8(previous)) previous.clear();
  }
  // A value the file already holds keeps its line breaks (a PEM key quoted
  // over several lines, saved again untouched): its lines stay as they are.
  const auto read = parse_env_file(previous);
  for (const auto& entry : entries) {
    if (entry.value.find_first_of("\r\n") != std::string::npos && std::ranges::find(read, entry) == read.end()) {
      return fail(AppError::invalid_operation(fmt::format("The value of {} holds a line break", entry.key)));
    }
  }
  return store_and_sync(state, project_id, pattern, merge_env_file(previous, entries));
}

Result<std::vector<EnvEntry>> read_env_file(app::AppState& state, const std::string& project_id,
                                            const std::string& pattern) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  if (!is_valid_copy_pattern(pattern)) return fail(invalid_pattern());
  auto stored = db::fetch_copy_pattern_file(*db->pool, project_id, pattern);
  if (!stored) return fail(stored.error());
  if (!*stored) return std::vector<EnvEntry>{};
  const std::string text((*stored)->content.begin(), (*stored)->content.end());
  if (!text::is_valid_utf8(text)) {
    return fail(AppError::internal(fmt::format("File {} is not valid UTF-8: invalid utf-8 sequence", pattern)));
  }
  return parse_env_file(text);
}

Result<std::vector<db::CopyPatternFileMeta>> list_copy_pattern_file_meta(app::AppState& state,
                                                                         const std::string& project_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  return db::fetch_copy_pattern_file_metas(*db->pool, project_id);
}

Result<void> export_copy_pattern_file(app::AppState& state, const std::string& project_id, const std::string& pattern,
                                      const std::string& save_path) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto stored = db::fetch_copy_pattern_file(*db->pool, project_id, pattern);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(AppError::not_found("No content for pattern: " + pattern));
  // A new file, readable by the user alone (it holds the project's secrets),
  // in the user's place: a link standing at that name is replaced, never
  // written through. Written whole beside it and renamed over it, so that a
  // write that fails (a full disk) leaves the file that was there as it was.
  const std::string_view bytes(reinterpret_cast<const char*>((*stored)->content.data()), (*stored)->content.size());
  if (auto written = files::replace_with_fresh_file(save_path, bytes); !written) {
    return fail(AppError::internal("Failed to write file: " + written.error().text()));
  }
  return {};
}

void seed_worktree_from_db(app::AppState& state, const std::string& project_id, const fs::path& worktree) {
  auto log = logging::logger("quaverlin_lib::acp::session::post_create");
  auto db = state.db().try_get();
  if (!db) {
    log->warn("seed_worktree_from_db: database not initialized");
    return;
  }
  auto rows = db::fetch_copy_pattern_files(*db->pool, project_id);
  if (!rows) {
    log->warn("seed_worktree_from_db: failed to load files: {}", rows.error().text());
    return;
  }
  // Only the files the configuration's patterns match now, as the watcher
  // matches them ("apps/api/.env" by the pattern ".env"): a stored file of a
  // pattern it dropped (another device's edit taken in leaves it stored) is
  // not placed.
  auto patterns = configured_copy_patterns(*db, project_id);
  if (!patterns) {
    log->warn("seed_worktree_from_db: the project's copy patterns do not read: {}", patterns.error().text());
    return;
  }
  for (const auto& row : *rows) {
    if (!matches_copy_pattern(row.pattern, *patterns) || !is_valid_copy_pattern(row.pattern)) continue;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(worktree / fs::path(row.pattern), ec))) continue;
    const std::string_view content(reinterpret_cast<const char*>(row.content.data()), row.content.size());
    const bool listed_before = environment::is_copied_file(worktree, row.pattern);
    if (!record_placed_file(worktree, row.pattern)) continue;
    if (auto written = write_worktree_file(worktree, row.pattern, content); !written) {
      log->warn("Failed to seed {} in worktree: {}", row.pattern, written.error().text());
      unlist_refused_copy(worktree, row.pattern, listed_before);
      continue;
    }
    log->info("Seeded {} in worktree from DB", row.pattern);
  }
}

std::set<std::string, std::less<>> dropped_copy_patterns(const fs::path& project_folder,
                                                         const project_config::ProjectConfig& next) {
  // An unreadable stored configuration counts as the default one.
  auto previous = load_project_config_or_default(project_folder);
  const auto before = previous ? std::move(previous->copy_patterns)
                               : project_config::make_default_project_config().copy_patterns;
  std::set<std::string, std::less<>> kept;
  for (const auto& pattern : next.copy_patterns) kept.insert(pattern.pattern);
  std::set<std::string, std::less<>> dropped;
  for (const auto& pattern : before) {
    if (!kept.contains(pattern.pattern)) dropped.insert(pattern.pattern);
  }
  return dropped;
}

void remove_dropped_copy_patterns(app::AppState& state, const std::string& project_id,
                                  const std::set<std::string, std::less<>>& dropped) {
  if (dropped.empty()) return;
  auto db = state.db().try_get();
  if (!db) return;
  auto log = logging::logger(kSyncLog);
  const auto held = hold_stored_files(project_id);
  for (const auto& pattern : dropped) {
    if (auto deleted = db::delete_copy_pattern_file(*db, project_id, pattern); !deleted) {
      log->warn("Failed to drop the stored copy-pattern file {}: {}", pattern, deleted.error().text());
    }
    // A pattern that could leave the worktree names no file to remove.
    if (!is_valid_copy_pattern(pattern)) continue;
    auto ids = db::list_open_project_session_ids(*db->pool, project_id);
    if (!ids) continue;
    for (const auto& session_id : *ids) {
      std::error_code ec;
      if (!fs::is_directory(worktree_of(session_id), ec)) continue;
      if (auto removed = remove_placed_file(worktree_of(session_id), pattern); !removed) {
        log->warn("remove_dropped_copy_patterns: {}", removed.error().text());
      }
    }
  }
}

Result<void> delete_copy_pattern_file_cmd(app::AppState& state, const std::string& project_id,
                                          const std::string& pattern) {
  if (!is_valid_copy_pattern(pattern)) return fail(invalid_pattern());
  auto db = state.db().get();
  if (!db) return fail(db.error());
  if (auto known = known_project(*db, project_id); !known) return known;
  const auto held = hold_stored_files(project_id);
  if (auto deleted = db::delete_copy_pattern_file(*db, project_id, pattern); !deleted) return fail(deleted.error());
  std::optional<AppError> left;
  for (const auto& session_id : open_session_ids(state, project_id)) {
    std::error_code ec;
    if (!fs::is_directory(worktree_of(session_id), ec)) continue;
    if (auto removed = remove_placed_file(worktree_of(session_id), pattern); !removed && !left) left = removed.error();
  }
  notify_files_synced(state, project_id, pattern);
  if (left) return fail(std::move(*left));
  return {};
}

}  // namespace quaverlin::projects
